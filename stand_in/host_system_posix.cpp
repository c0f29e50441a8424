/*
 * Implements the host interface with POSIX calls. The registry is opened once by path; from there
 * its records and their files are reached relative to a held descriptor, so later lookups stay
 * inside the directory that was opened even if its path comes to name something else. The opens
 * refuse a link as the last component, and failures come back as closed objects, empty optionals
 * or -1 rather than exceptions. A RegistryDir must be open before its entries are asked for. The
 * stream loops retry calls that a signal interrupted.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "host_system.hpp"

namespace host {

namespace {

// The handle is kept as intptr_t so that one class fits both systems; here it began as an int, so
// narrowing it loses nothing.
int fd_of(std::intptr_t handle) {
    return static_cast<int>(handle);
}

// Owns one descriptor of a file being read.
class Fd {
  public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    // A copy would close the same number twice, and by the second time it may belong to another
    // file.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        // A negative value is a failed open, so the result of openat() can be wrapped before it is
        // checked.
        if (fd_ >= 0) close(fd_);
    }
    [[nodiscard]] int get() const noexcept { return fd_; }

  private:
    int fd_;
};

}  // namespace

RegistryDir RegistryDir::open_registry(const std::filesystem::path& home, Opened& result,
                                       std::string& error) {
    const std::filesystem::path registry = home / "tavikery";
    // O_NOFOLLOW guards the last component only: links within `home` itself are still followed.
    // O_CLOEXEC keeps the descriptor out of programs started later.
    const int fd = open(registry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, because lstat() below may overwrite errno.
        const int code = errno;
        // ENOENT also covers a home that does not exist.
        result = code == ENOENT ? Opened::missing : Opened::failed;
        // The system's word for a link here is "Not a directory" or "Too many levels of
        // symbolic links", which sends a user looking for the wrong fault.
        struct stat st {};
        const bool exists = lstat(registry.c_str(), &st) == 0;
        // The link test comes first: a link is not a directory either and would get the less
        // helpful message.
        if (exists && S_ISLNK(st.st_mode)) {
            error = "it is a symbolic link, which tavik does not follow";
        } else if (exists && !S_ISDIR(st.st_mode)) {
            error = "it is not a directory";
        } else if (code == EACCES) {
            error = "no permission to open it";
        } else if (code == ENOTDIR) {
            error = "a part of its path is not a directory";
        } else {
            error = std::strerror(code);
        }
        return {};
    }
    result = Opened::ok;
    // The path stays empty, since entries are opened relative to the descriptor.
    return {fd, {}};
}

// The source is left closed, so its destructor does not close the descriptor that moved here.
RegistryDir::RegistryDir(RegistryDir&& other) noexcept
    : handle_(std::exchange(other.handle_, kClosed)), path_(std::move(other.path_)) {}

RegistryDir& RegistryDir::operator=(RegistryDir&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (is_open()) close(fd_of(handle_));
        handle_ = std::exchange(other.handle_, kClosed);
        path_ = std::move(other.path_);
    }
    return *this;
}

RegistryDir::~RegistryDir() {
    if (is_open()) close(fd_of(handle_));
}

std::vector<std::string> RegistryDir::names() const {
    std::vector<std::string> names;
    // The listing gets a descriptor of its own; this one stays open for opening the entries.
    const int copy = fcntl(fd_of(handle_), F_DUPFD_CLOEXEC, 0);
    // On success the stream owns `copy`, and closedir() closes it; on failure it is still ours to
    // close.
    DIR* stream = copy < 0 ? nullptr : fdopendir(copy);
    if (stream == nullptr) {
        if (copy >= 0) close(copy);
        // A failed listing looks the same to the caller as an empty directory.
        return names;
    }
    while (const dirent* entry = readdir(stream)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(stream);
    return names;
}

RegistryDir RegistryDir::subdirectory(const std::string& name) const {
    // A file, a link and a missing entry all fail here and give the same closed object.
    const int fd =
        openat(fd_of(handle_), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return fd < 0 ? RegistryDir() : RegistryDir(fd, {});
}

bool RegistryDir::has_regular_file(const char* name) const {
    struct stat st {};
    // The entry itself is examined, so a link to a regular file is not counted. Nothing is opened,
    // so no read permission on the file is needed.
    return fstatat(fd_of(handle_), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> RegistryDir::read_file(const char* name, std::size_t limit,
                                                  std::string& problem) const {
    const std::string not_regular = std::string(name) + " is not a regular file of reasonable size";
    // O_NONBLOCK: a FIFO planted under the name must not hang the hook.
    const Fd file(openat(fd_of(handle_), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    // The type and size come from the open descriptor, not from the name, so they describe the
    // very file that is read below.
    if (file.get() < 0 || fstat(file.get(), &st) != 0) {
        const int code = errno;
        struct stat entry {};
        // errno alone does not say clearly that a link was refused, so the entry is looked at
        // again.
        if (fstatat(fd_of(handle_), name, &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(entry.st_mode)) {
            problem = std::string(name) + " is a symbolic link, which tavik does not follow";
        } else if (code == ENOENT) {
            problem = std::string(name) + " is missing";
        } else if (code == EACCES) {
            problem = std::string("no permission to read ") + name;
        } else {
            problem = std::string("cannot open ") + name + ": " + std::strerror(code);
        }
        return std::nullopt;
    }
    // A file of exactly `limit` bytes passes.
    if (!S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > limit) {
        problem = not_regular;
        return std::nullopt;
    }
    std::string text;
    char chunk[4096];
    while (true) {
        const ssize_t n = read(file.get(), chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            problem = std::string("cannot read ") + name + ": " + std::strerror(errno);
            return std::nullopt;
        }
        text.append(chunk, static_cast<std::size_t>(n));
        // The file can grow after fstat(), so the limit is checked again for each chunk. With a
        // limit of 10 and a file grown to 5000 bytes, the first 4096 bytes are read and then
        // refused.
        if (text.size() > limit) {
            problem = not_regular;
            return std::nullopt;
        }
    }
    return text;
}

bool process_running(long long pid) {
    // kill() takes 0 and negative numbers as process groups or as all processes, so they must not
    // reach it. A number too large would wrap in the cast: 4294967297 would become 1.
    if (pid <= 0 || pid > INT32_MAX) return false;
    // Signal 0 delivers nothing and only checks that the process exists. EPERM means it exists but
    // belongs to someone else.
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::optional<std::string> environment_variable(const char* name) {
    // A variable that is set but empty gives an empty string, not nothing.
    const char* value = std::getenv(name);
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

std::optional<std::string> user_home() {
    return environment_variable("HOME");
}

std::string_view home_variables() {
    return "ZQT_HOME or HOME";
}

std::filesystem::path path_from_text(const std::string& text) {
    return text;  // the system's own bytes
}

std::string path_text(const std::filesystem::path& path) {
    return path.string();
}

long long read_input(char* buffer, std::size_t size, std::string& error) {
    while (true) {
        const ssize_t n = read(STDIN_FILENO, buffer, size);
        // A short count is normal for a pipe or terminal; only 0 means the end, so the caller has
        // to keep reading until then.
        if (n >= 0) return n;
        if (errno != EINTR) {
            error = std::strerror(errno);
            return -1;
        }
    }
}

bool write_all(OutStream stream, std::string_view bytes, std::string& error) {
    const int fd = stream == OutStream::out ? STDOUT_FILENO : STDERR_FILENO;
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            error = std::strerror(errno);
            return false;
        }
        // write() may take only a part: if it takes 4 of 10 bytes, the next round offers the other
        // 6. After a failure, earlier parts may already have been written.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace host
