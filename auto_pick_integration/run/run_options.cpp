#include "run_options.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <utility>

#include "mount_table.hpp"
#include "process_environment.hpp"

namespace {

constexpr const char* kNotSeconds = "not a number of seconds above 0 (and at most a year)";
constexpr const char* kNotBytes = "not a number of bytes above 0";

bool all_digits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// A plain decimal number of seconds ("30", "0.25"): no sign, exponent, spaces or unit, above 0
// and at most a year (beyond that the clock's arithmetic would overflow).
std::optional<double> parse_seconds(const std::string& text) {
    const std::size_t point = text.find('.');
    if (!all_digits(std::string_view(text).substr(0, point)) ||
        (point != std::string::npos && !all_digits(std::string_view(text).substr(point + 1)))) {
        return std::nullopt;
    }
    constexpr double kMostSeconds = 366.0 * 24 * 3600;
    const double seconds = std::strtod(text.c_str(), nullptr);
    if (!(seconds > 0) || seconds > kMostSeconds) return std::nullopt;
    return seconds;
}

// A plain whole number of bytes above 0.
std::optional<unsigned long long> parse_bytes(const std::string& text) {
    if (!all_digits(text)) return std::nullopt;
    errno = 0;
    const unsigned long long bytes = std::strtoull(text.c_str(), nullptr, 10);
    if (errno != 0 || bytes == 0) return std::nullopt;
    return bytes;
}

// The deadline's variable and value: the caller's, else the build's; none when both are unset
// (an empty value counts as unset).
std::optional<std::pair<const char*, std::string>> deadline_setting() {
    for (const char* name : {kRunTimeoutVariable, kBuildRunTimeoutVariable}) {
        std::string text = environment_variable(name).value_or("");
        if (!text.empty()) return std::pair{name, std::move(text)};
    }
    return std::nullopt;
}

// "VAR=value: complaint".
std::string wrong(const char* variable, const std::string& value, const char* complaint) {
    return std::string(variable) + "=" + value + ": " + complaint;
}

}  // namespace

std::vector<std::string> launcher_prefix(const char* value) {
    std::vector<std::string> parts;
    if (value == nullptr) return parts;
    std::string_view rest = value;
    while (!rest.empty()) {
        const std::size_t space = rest.find(' ');
        if (space != 0) parts.emplace_back(rest.substr(0, space));
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
    }
    return parts;
}

std::variant<RunOptions, std::string> run_options_from_environment() {
    RunOptions options;
    const std::optional<std::string> runner = environment_variable(kRunnerVariable);
    options.launcher = launcher_prefix(runner ? runner->c_str() : nullptr);
    if (auto setting = deadline_setting()) {
        options.deadline = parse_seconds(setting->second);
        if (!options.deadline) return wrong(setting->first, setting->second, kNotSeconds);
        options.deadline_as_given = std::move(setting->second);
    }
    if (const std::string limit = environment_variable(kCaptureLimitVariable).value_or("");
        !limit.empty()) {
        const std::optional<unsigned long long> bytes = parse_bytes(limit);
        if (!bytes) return wrong(kCaptureLimitVariable, limit, kNotBytes);
        options.capture_limit =
            static_cast<std::size_t>(std::min<unsigned long long>(*bytes, SIZE_MAX));
    } else {
        // Asked of the system once: it does not change while the program runs.
        static const unsigned long long memory = usable_memory();
        options.capture_limit = capture_limit(memory);
    }
    return options;
}

std::size_t capture_limit(unsigned long long memory) {
    if (memory == 0) return SIZE_MAX;  // unknown: only the allocator's refusal stops it
    return static_cast<std::size_t>(std::min<unsigned long long>(memory / kCaptureShare, SIZE_MAX));
}

namespace {

// Where a hierarchy is mounted and which of its cgroups it shows there.
struct HierarchyMount {
    std::string root;
    std::string mount_point;
};

// The mount of the cgroup v2 hierarchy (`v1_controller` empty) or of the v1 hierarchy that
// holds that controller.
std::optional<HierarchyMount> hierarchy_mount(std::string_view mounts,
                                              std::string_view v1_controller) {
    for (const MountEntry& mount : mount_table(mounts)) {
        const bool wanted =
            v1_controller.empty()
                ? mount.type == "cgroup2"
                : mount.type == "cgroup" &&
                      std::ranges::count(split_fields(mount.super_options, ','), v1_controller) > 0;
        if (wanted) return HierarchyMount{mount.root, mount.mount_point};
    }
    return std::nullopt;
}

// The limit files of `cgroup` (its path in the hierarchy) and of each cgroup above it, as far
// as the hierarchy is mounted.
void add_limit_files(std::vector<std::string>& files, const HierarchyMount& mount,
                     const std::string& cgroup, const char* file) {
    // The mount shows the hierarchy from its root on: what lies above it is out of sight. A
    // cgroup outside what is shown (another cgroup namespace) leaves only the mount's own.
    std::string_view relative = cgroup;
    if (mount.root != "/") {
        if (relative.starts_with(mount.root) &&
            (relative.size() == mount.root.size() || relative[mount.root.size()] == '/')) {
            relative.remove_prefix(mount.root.size());
        } else {
            relative = "";
        }
    }
    std::string dir = mount.mount_point;
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    std::string path(relative);
    while (!path.empty() && path.back() == '/') path.pop_back();
    while (true) {
        files.push_back(dir + path + "/" + file);
        if (path.empty()) return;
        path.erase(path.rfind('/'));
    }
}

}  // namespace

std::vector<std::string> memory_limit_files(std::string_view membership, std::string_view mounts) {
    std::vector<std::string> files;
    for (const std::string_view line : text_lines(membership)) {
        // hierarchy-id:controllers:path; cgroup v2 is "0::path"
        const std::size_t first = line.find(':');
        const std::size_t second =
            first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string cgroup(line.substr(second + 1));
        if (line.substr(0, first) == "0" && controllers.empty()) {
            if (const auto mount = hierarchy_mount(mounts, "")) {
                add_limit_files(files, *mount, cgroup, "memory.max");
            }
        } else if (std::ranges::count(split_fields(controllers, ','), "memory") > 0) {
            if (const auto mount = hierarchy_mount(mounts, "memory")) {
                add_limit_files(files, *mount, cgroup, "memory.limit_in_bytes");
            }
        }
    }
    return files;
}
