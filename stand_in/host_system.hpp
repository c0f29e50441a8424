#pragma once

// What the stand-in needs from the operating system, one implementation per system
// (host_system_posix.cpp, host_system_windows.cpp): the instance registry's files, whether a
// process runs, the environment and the binary standard streams. Texts cross this interface as
// UTF-8 (on POSIX: the system's bytes, unchanged).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host {

// One directory of the instance registry (the registry itself or a record), opened without
// following symbolic links or junctions, and held open while it is read.
class RegistryDir {
  public:
    enum class Opened { ok, missing, failed };

    // Opens <home>/tavikery. `error` says why, in words for a user, when the result is
    // `failed`.
    static RegistryDir open_registry(const std::filesystem::path& home, Opened& result,
                                     std::string& error);

    RegistryDir() = default;
    RegistryDir(RegistryDir&& other) noexcept;
    RegistryDir& operator=(RegistryDir&& other) noexcept;
    RegistryDir(const RegistryDir&) = delete;
    RegistryDir& operator=(const RegistryDir&) = delete;
    ~RegistryDir();

    [[nodiscard]] bool is_open() const noexcept { return handle_ != kClosed; }

    // The names of its entries, without "." and "..", in no particular order.
    [[nodiscard]] std::vector<std::string> names() const;

    // The entry `name` when it is a directory and not a link; otherwise a closed one.
    [[nodiscard]] RegistryDir subdirectory(const std::string& name) const;

    // Whether the entry `name` is a regular file (not a link).
    [[nodiscard]] bool has_regular_file(const char* name) const;

    // The whole content of the regular file `name`, when it holds at most `limit` bytes;
    // otherwise nothing, with `problem` saying why in words for a user.
    [[nodiscard]] std::optional<std::string> read_file(const char* name, std::size_t limit,
                                                       std::string& problem) const;

  private:
    RegistryDir(std::intptr_t handle, std::filesystem::path path) noexcept
        : handle_(handle), path_(std::move(path)) {}

    // A descriptor on POSIX, a HANDLE on Windows; -1 is "none" on both.
    static constexpr std::intptr_t kClosed = -1;
    std::intptr_t handle_ = kClosed;
    // Where entries are opened by path (Windows); the open handle keeps the path naming this
    // directory.
    std::filesystem::path path_;
};

// Whether `pid` names a process that is running (one that exists but may not be inspected
// counts as running).
[[nodiscard]] bool process_running(long long pid);

// The value of an environment variable, or nothing when it is not set.
[[nodiscard]] std::optional<std::string> environment_variable(const char* name);

// The user's home as this system names it, for when ZQT_HOME is not set.
[[nodiscard]] std::optional<std::string> user_home();

// The variables that name the home, for messages: "ZQT_HOME or HOME" on POSIX.
[[nodiscard]] std::string_view home_variables();

// A path from the bytes of a home variable.
[[nodiscard]] std::filesystem::path path_from_text(const std::string& text);

// A path as the text path_from_text() takes (POSIX: its bytes), for messages.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

// Standard input, output and error as bytes: no line-ending translation.
enum class OutStream { out, err };

// Reads up to `size` bytes of standard input into `buffer`: the count, 0 at its end, or -1 with
// `error` set.
[[nodiscard]] long long read_input(char* buffer, std::size_t size, std::string& error);

// Writes all of `bytes`; false, with `error` set, when that fails.
bool write_all(OutStream stream, std::string_view bytes, std::string& error);

}  // namespace host
