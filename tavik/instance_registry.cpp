#include "instance_registry.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <nlohmann/json.hpp>

#include "utf8.hpp"

namespace {

// A record describes one instance in a few hundred bytes; anything far larger is not a record.
constexpr off_t kMaxInfoSize = 1 << 20;

class Fd {
  public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    [[nodiscard]] int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

std::vector<std::string> list_names(int dir) {
    std::vector<std::string> names;
    // The listing gets a descriptor of its own; `dir` stays open for opening the records.
    Fd copy(fcntl(dir, F_DUPFD_CLOEXEC, 0));
    DIR* stream = copy.get() < 0 ? nullptr : fdopendir(copy.get());
    if (stream == nullptr) return names;
    copy.release();
    while (const dirent* entry = readdir(stream)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(stream);
    std::sort(names.begin(), names.end());
    return names;
}

// Reads info.json of the record open at `record`. Returns nothing, with `problem` set, when the
// file is missing, not a regular file, too large or unreadable.
std::optional<std::string> read_info(int record, std::string& problem) {
    // O_NONBLOCK: a FIFO planted under the name must not hang the hook.
    const Fd file(openat(record, "info.json", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (file.get() < 0 || fstat(file.get(), &st) != 0) {
        problem = std::string("cannot open info.json: ") + std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode) || st.st_size > kMaxInfoSize) {
        problem = "info.json is not a regular file of reasonable size";
        return std::nullopt;
    }
    std::string text;
    char chunk[4096];
    while (true) {
        const ssize_t n = read(file.get(), chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            problem = std::string("cannot read info.json: ") + std::strerror(errno);
            return std::nullopt;
        }
        text.append(chunk, static_cast<std::size_t>(n));
        if (text.size() > static_cast<std::size_t>(kMaxInfoSize)) {
            problem = "info.json is not a regular file of reasonable size";
            return std::nullopt;
        }
    }
    return text;
}

bool process_running(long long pid) {
    if (pid <= 0 || pid > INT32_MAX) return false;
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// The live instance described by `info`, if it is one for `session_id`.
std::optional<LiveInstance> live_instance(const std::string& name, const nlohmann::json& info,
                                          std::string_view session_id) {
    const auto member = [&](const char* key) -> const nlohmann::json* {
        const auto it = info.find(key);
        return it == info.end() ? nullptr : &*it;
    };
    const auto* session = member("session_id");
    const auto* state = member("state");
    const auto* pid = member("pid");
    if (session == nullptr || !session->is_string() || *session != session_id) return {};
    if (state == nullptr || *state != "live") return {};
    if (pid == nullptr || !pid->is_number_integer()) return {};
    const long long pid_value = pid->get<long long>();
    if (!process_running(pid_value)) return {};
    LiveInstance instance{name, pid_value, ""};
    if (const auto* mode = member("mode"); mode != nullptr && mode->is_string()) {
        instance.mode = mode->get<std::string>();
    }
    return instance;
}

}  // namespace

RegistryScan find_live_instance(const std::filesystem::path& home, std::string_view session_id) {
    RegistryScan scan;
    const std::filesystem::path registry = home / "tavikery";
    const Fd dir(open(registry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) {
        if (errno != ENOENT) {
            scan.warnings.push_back(std::string("tavik: cannot read the instance registry: ") +
                                    std::strerror(errno));
        }
        return scan;
    }
    for (const std::string& name : list_names(dir.get())) {
        const Fd record(
            openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (record.get() < 0) continue;  // not a record directory
        struct stat ready {};
        if (fstatat(record.get(), "ready", &ready, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(ready.st_mode)) {
            continue;  // not ready yet
        }
        std::string problem;
        const std::optional<std::string> text = read_info(record.get(), problem);
        if (!text) {
            scan.warnings.push_back("tavik: skipping an instance record: " + problem);
            continue;
        }
        const nlohmann::json info = utf8::is_valid(*text)
                                        ? nlohmann::json::parse(*text, nullptr, false)
                                        : nlohmann::json(nlohmann::json::value_t::discarded);
        if (!info.is_object()) {
            scan.warnings.emplace_back(
                "tavik: skipping an instance record: info.json is not a JSON object");
            continue;
        }
        if (auto instance = live_instance(name, info, session_id)) {
            if (!utf8::is_valid(name)) {
                // Shown with replacement characters: the envelope carries only UTF-8.
                scan.warnings.emplace_back(
                    "tavik: an instance record's name is not UTF-8; shown repaired");
                instance->id.clear();
                utf8::append_repaired(instance->id, name);
            }
            scan.live = std::move(instance);
            break;
        }
    }
    return scan;
}
