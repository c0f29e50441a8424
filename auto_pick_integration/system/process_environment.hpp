#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace auto_pick {

// The test process's own environment, as UTF-8 text. Every read and write goes through the one
// interface the platform keeps consistent: on Windows the C runtime holds a copy of its own
// beside the system's, and the two drift apart when written separately.

// The value of `name`, or nullopt when it is not set.
[[nodiscard]] std::optional<std::string> environment_variable(const char* name);

// Sets `name` to `value`, or removes it for nullopt. Returns the error, if any.
[[nodiscard]] std::error_code set_environment_variable(const char* name,
                                                       const std::optional<std::string>& value);

// Every variable as a NAME=value entry, in the system's order.
[[nodiscard]] std::vector<std::string> environment_entries();

// Whether two variable names name the same variable: byte for byte on POSIX, without regard to
// case on Windows.
[[nodiscard]] bool same_variable_name(std::string_view a, std::string_view b);

// The file of the running program, asked of the system: GetModuleFileNameW on Windows,
// _NSGetExecutablePath on macOS, sysctl KERN_PROC_PATHNAME on FreeBSD, /proc/self/exe
// elsewhere. Empty when the system does not tell.
[[nodiscard]] std::filesystem::path running_program();

}  // namespace auto_pick
