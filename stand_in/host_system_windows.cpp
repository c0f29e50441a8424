/*
 * Implements the host interface with Win32 calls. Directories and files are opened by full path,
 * which works because each RegistryDir holds its directory open without delete sharing, so the
 * stored path keeps naming it. Opens take the entry itself even when it is a link, so success says
 * nothing about its type; kind_of() then decides on the open handle. Handles sit in a local Handle
 * until the checks have passed and are then released into the RegistryDir. Names go through
 * narrow() when listed and widen() when opened.
 */
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>

#include "host_system.hpp"
#include "windows_text.hpp"

namespace host {

namespace {

// Undoes the cast made when a HANDLE is stored. INVALID_HANDLE_VALUE is -1, the same as kClosed.
HANDLE handle_of(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);  // NOLINT(performance-no-int-to-ptr)
}

// `path` made absolute, in the \\?\ form that Windows takes verbatim: names from a listing are
// then opened as listed (not trimmed of trailing dots or spaces) and long paths work.
std::filesystem::path verbatim(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    // When no absolute form can be had, the path is used as given, and the open that follows
    // reports what is wrong.
    if (error) return path;
    // Windows does not turn forward slashes into backslashes in a verbatim path, so it has to be
    // done before the prefix is added.
    std::wstring text = absolute.make_preferred().native();
    // Must come before the next test, because a verbatim path also starts with two backslashes and
    // would get a second prefix.
    if (text.starts_with(LR"(\\?\)")) return text;
    // A network path swaps its two leading backslashes for the UNC prefix: \\server\share\x
    // becomes \\?\UNC\server\share\x. A drive path just gains the prefix: C:\a becomes \\?\C:\a.
    if (text.starts_with(LR"(\\)")) return LR"(\\?\UNC\)" + text.substr(2);
    return LR"(\\?\)" + text;
}

// Opens the entry at `path` itself, never what a symbolic link or junction there points to.
// Without FILE_SHARE_DELETE, so the entry cannot be renamed away while it is held.
HANDLE open_entry(const std::filesystem::path& path, DWORD access) {
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory. OPEN_EXISTING means
    // that nothing is ever created.
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                       nullptr);
}

// Closes one handle on every way out.
class Handle {
  public:
    explicit Handle(HANDLE handle) noexcept : handle_(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    [[nodiscard]] HANDLE get() const noexcept { return handle_; }
    // Gives up ownership: the destructor then finds INVALID_HANDLE_VALUE and closes nothing.
    HANDLE release() noexcept { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

  private:
    HANDLE handle_;
};

enum class Kind { directory, file, link, other };

// What an open entry is; symbolic links and junctions (reparse points) are `link`, devices
// `other`.
Kind kind_of(HANDLE handle, std::uint64_t* size = nullptr) {
    BY_HANDLE_FILE_INFORMATION info{};
    // Pipes and character devices are sorted out first. A disk entry whose information cannot be
    // read also counts as `other`, so callers refuse it.
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info)) {
        return Kind::other;
    }
    // Tested before the directory bit, because a junction carries both. For `link` and `other`,
    // `*size` is left as it was.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return Kind::link;
    // The size comes in two 32-bit halves: high 1 and low 5 make 4294967301. Widening before the
    // shift keeps the high half.
    if (size != nullptr) {
        *size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    }
    return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Kind::directory : Kind::file;
}

// kind_of() needs the attribute right. The list right matters for more than listing: Windows
// applies the sharing mode only to handles with data or delete access, so without it the directory
// could be renamed while held.
constexpr DWORD kDirectoryAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

// ReadFile and WriteFile take at most a DWORD at a time.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

}  // namespace

RegistryDir RegistryDir::open_registry(const std::filesystem::path& home, Opened& result,
                                       std::string& error) {
    // The prefix is added once here; paths of records and files are built from this one and
    // inherit it.
    std::filesystem::path registry = verbatim(home / L"tavikery");
    Handle dir(open_entry(registry, kDirectoryAccess));
    if (dir.get() == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // The second code is given when a directory above is missing, such as the home itself.
        const bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
        result = missing ? Opened::missing : Opened::failed;
        error = code == ERROR_ACCESS_DENIED ? "no permission to open it" : system_message(code);
        return {};
    }
    // Needed although the open succeeded, since a file or a link opens just as well. On return
    // `dir` closes the handle.
    if (const Kind kind = kind_of(dir.get()); kind != Kind::directory) {
        result = Opened::failed;
        error = kind == Kind::link
                    ? "it is a symbolic link or junction, which tavik does not follow"
                    : "it is not a directory";
        return {};
    }
    result = Opened::ok;
    return {reinterpret_cast<std::intptr_t>(dir.release()), std::move(registry)};
}

RegistryDir::RegistryDir(RegistryDir&& other) noexcept
    : handle_(std::exchange(other.handle_, kClosed)), path_(std::move(other.path_)) {}

RegistryDir& RegistryDir::operator=(RegistryDir&& other) noexcept {
    if (this != &other) {
        // The directory held until now is closed before its handle is replaced; the self-move test
        // above keeps that from hitting the handle being moved.
        if (is_open()) CloseHandle(handle_of(handle_));
        handle_ = std::exchange(other.handle_, kClosed);
        path_ = std::move(other.path_);
    }
    return *this;
}

RegistryDir::~RegistryDir() {
    if (is_open()) CloseHandle(handle_of(handle_));
}

std::vector<std::string> RegistryDir::names() const {
    std::vector<std::string> names;
    WIN32_FIND_DATAW entry{};
    const HANDLE search = FindFirstFileW((path_ / L"*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return names;
    // FindFirstFileW has already filled in the first entry, so the body runs before the first
    // FindNextFileW.
    do {
        const std::wstring_view name = entry.cFileName;
        if (name != L"." && name != L"..") names.push_back(narrow(name));
    } while (FindNextFileW(search, &entry));
    // Search handles are closed with FindClose, not CloseHandle.
    FindClose(search);
    return names;
}

RegistryDir RegistryDir::subdirectory(const std::string& name) const {
    std::filesystem::path path = path_ / widen(name);
    Handle dir(open_entry(path, kDirectoryAccess));
    // Files, links and entries that cannot be opened all end as a closed object. The path is
    // stored only with an open handle.
    if (dir.get() == INVALID_HANDLE_VALUE || kind_of(dir.get()) != Kind::directory) return {};
    return {reinterpret_cast<std::intptr_t>(dir.release()), std::move(path)};
}

bool RegistryDir::has_regular_file(const char* name) const {
    // Attributes are all kind_of() needs, so the right to read the content is not required.
    const Handle file(open_entry(path_ / widen(name), FILE_READ_ATTRIBUTES));
    return file.get() != INVALID_HANDLE_VALUE && kind_of(file.get()) == Kind::file;
}

std::optional<std::string> RegistryDir::read_file(const char* name, std::size_t limit,
                                                  std::string& problem) const {
    const std::string not_regular = std::string(name) + " is not a regular file of reasonable size";
    // Writers are not shut out by the sharing mode, so the size checked below can change before
    // the end is reached.
    const Handle file(open_entry(path_ / widen(name), GENERIC_READ));
    if (file.get() == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND) {
            problem = std::string(name) + " is missing";
        } else if (code == ERROR_ACCESS_DENIED) {
            problem = std::string("no permission to read ") + name;
        } else {
            problem = std::string("cannot open ") + name + ": " + system_message(code);
        }
        return std::nullopt;
    }
    std::uint64_t size = 0;
    const Kind kind = kind_of(file.get(), &size);
    if (kind == Kind::link) {
        problem =
            std::string(name) + " is a symbolic link or junction, which tavik does not follow";
        return std::nullopt;
    }
    // Directories arrive here too, since open_entry() can open them.
    if (kind != Kind::file || size > limit) {
        problem = not_regular;
        return std::nullopt;
    }
    std::string text;
    char chunk[4096];
    while (true) {
        DWORD n = 0;
        if (!ReadFile(file.get(), chunk, sizeof chunk, &n, nullptr)) {
            problem = std::string("cannot read ") + name + ": " + system_message(GetLastError());
            return std::nullopt;
        }
        // A successful read of 0 bytes is the end of the file.
        if (n == 0) break;
        text.append(chunk, n);
        if (text.size() > limit) {  // it grew while being read
            problem = not_regular;
            return std::nullopt;
        }
    }
    return text;
}

bool process_running(long long pid) {
    // Process ids are DWORDs. A larger number would be cut in the cast: 4294967297 would become 4
    // bytes holding 1, another process.
    if (pid <= 0 || pid > 0xFFFFFFFFLL) return false;
    const HANDLE process =
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    // Other errors, such as the one for an unknown id, mean that it is not running.
    if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;  // there, not ours
    DWORD code = 0;
    // A process that has ended can still be opened while someone holds a handle to it, so its exit
    // code is checked as well. If the code cannot be read, the process counts as running.
    const bool ended = GetExitCodeProcess(process, &code) && code != STILL_ACTIVE;
    CloseHandle(process);
    return !ended;
}

std::optional<std::string> environment_variable(const char* name) {
    return system_environment_variable(name);
}

std::optional<std::string> user_home() {
    std::optional<std::string> profile = environment_variable("USERPROFILE");
    // An empty USERPROFILE counts as not set, so HOME gets its turn; HOME is returned as it is,
    // even when empty.
    if (profile && !profile->empty()) return profile;
    return environment_variable("HOME");
}

std::string_view home_variables() {
    return "ZQT_HOME, USERPROFILE or HOME";
}

std::filesystem::path path_from_text(const std::string& text) {
    return widen(text);
}

std::string path_text(const std::filesystem::path& path) {
    return narrow(path.native());
}

long long read_input(char* buffer, std::size_t size, std::string& error) {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE) return 0;  // no input at all
    DWORD n = 0;
    // Capped before the cast: a size of 4294967296 would become 0, and a count of 0 tells the
    // caller that input has ended.
    if (!ReadFile(input, buffer, static_cast<DWORD>(std::min(size, kMaxTransfer)), &n, nullptr)) {
        const DWORD code = GetLastError();
        // The writer closed its end of the pipe: the end of input, not a failure.
        if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return 0;
        error = system_message(code);
        return -1;
    }
    return n;
}

bool write_all(OutStream stream, std::string_view bytes, std::string& error) {
    const HANDLE output =
        GetStdHandle(stream == OutStream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    // A missing output is a failure, even for empty `bytes`, whereas a missing input reads as
    // empty.
    if (output == nullptr || output == INVALID_HANDLE_VALUE) {
        error = "the stream is not open";
        return false;
    }
    while (!bytes.empty()) {
        DWORD n = 0;
        if (!WriteFile(output, bytes.data(),
                       static_cast<DWORD>(std::min(bytes.size(), kMaxTransfer)), &n, nullptr)) {
            error = system_message(GetLastError());
            return false;
        }
        // Moves past what was taken. A text of 3 GiB needs at least three rounds of up to 1 GiB.
        bytes.remove_prefix(n);
    }
    return true;
}

}  // namespace host
