#include "tool_run.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "case_failure.hpp"
#include "decoded_text.hpp"
#include "interruption.hpp"
#include "mount_table.hpp"
#include "process_environment.hpp"
#include "run_limits.hpp"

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

void run_failed(const std::string& what, const std::string& error) {
    fail("failed to run tavik plugin-session-start: " + what + ": " + error);
}

void capture_out_of_memory(ByteBuffer& captured, const char* stream) {
    const std::size_t bytes = captured.size();
    captured = ByteBuffer();
    fail("failed to run tavik plugin-session-start: out of memory capturing " +
         std::string(stream) + " after " + std::to_string(bytes) + " bytes");
}

namespace {

std::string evidence(const ByteBuffer& out, const ByteBuffer& err) {
    return "; got stdout:\n" + std::string(decode(out.view()).text()) + "\nstderr:\n" +
           std::string(decode(err.view()).text());
}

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

}  // namespace

RunDeadline::RunDeadline(Clock::time_point start, std::optional<double> seconds,
                         std::string as_given)
    : seconds_(std::move(as_given)) {
    if (seconds) {
        at_ = start +
              std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*seconds));
    } else {
        note_at_ = start + kStillRunningAfter;
    }
}

std::optional<RunDeadline::Clock::time_point> RunDeadline::next() const {
    return at_ ? at_ : note_at_;
}

void RunDeadline::note_if_due(Clock::time_point now) {
    if (!note_at_ || now < *note_at_) return;
    note_at_.reset();
    std::printf(
        "auto_pick_integration: note: tavik plugin-session-start is still running after %lld s; "
        "%s=<seconds> sets a deadline for each run\n",
        static_cast<long long>(kStillRunningAfter.count()), kRunTimeoutVariable);
    (void)std::fflush(stdout);
}

RunDeadline run_deadline() {
    const auto start = RunDeadline::Clock::now();
    const auto setting = deadline_setting();
    if (!setting) return {start, std::nullopt, ""};
    const std::optional<double> seconds = parse_seconds(setting->second);
    if (!seconds) run_failed(std::string(setting->first) + "=" + setting->second, kNotSeconds);
    return {start, seconds, setting->second};
}

std::string run_setting_error() {
    if (const auto setting = deadline_setting(); setting && !parse_seconds(setting->second)) {
        return std::string(setting->first) + "=" + setting->second + ": " + kNotSeconds;
    }
    const std::string limit = environment_variable(kCaptureLimitVariable).value_or("");
    if (!limit.empty() && !parse_bytes(limit)) {
        return std::string(kCaptureLimitVariable) + "=" + limit + ": " + kNotBytes;
    }
    return {};
}

std::size_t capture_limit(unsigned long long physical_memory) {
    if (const std::string text = environment_variable(kCaptureLimitVariable).value_or("");
        !text.empty()) {
        const std::optional<unsigned long long> bytes = parse_bytes(text);
        if (!bytes) run_failed(std::string(kCaptureLimitVariable) + "=" + text, kNotBytes);
        return static_cast<std::size_t>(std::min<unsigned long long>(*bytes, SIZE_MAX));
    }
    if (physical_memory == 0) return SIZE_MAX;  // unknown: only the allocator's refusal stops it
    return static_cast<std::size_t>(
        std::min<unsigned long long>(physical_memory / kCaptureShare, SIZE_MAX));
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
                     std::string cgroup, const char* file) {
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

void capture_limit_passed(ByteBuffer& captured, const char* stream, std::size_t limit) {
    captured = ByteBuffer();
    fail("failed to run tavik plugin-session-start: " + std::string(stream) +
         " went past the capture limit of " + std::to_string(limit) + " bytes (" +
         kCaptureLimitVariable + ")");
}

std::span<char> capture_room(ByteBuffer& into, std::size_t wanted, std::size_t limit,
                             const char* stream) {
    if (into.size() > limit) capture_limit_passed(into, stream, limit);
    const std::size_t left = limit - into.size();
    std::span<char> room;
    try {
        room = into.prepare(std::min(wanted, left + 1));
    } catch (const std::bad_alloc&) {
        capture_out_of_memory(into, stream);
    }
    // All the room there is (a read may take more than asked for), up to one byte past the limit.
    return left < room.size() ? room.first(left + 1) : room;
}

void timed_out(const RunDeadline& deadline, const ByteBuffer& out, const ByteBuffer& err,
               const std::optional<std::string>& exited) {
    std::string statement = "tavik plugin-session-start did not finish within " +
                            deadline.seconds() + " s (" + kRunTimeoutVariable + ")";
    if (exited) {
        statement +=
            ": it exited (" + *exited + "), but a process it started still holds its outputs";
    }
    fail(statement + evidence(out, err));
}

void stopped(const std::string& signal_name, const ByteBuffer& out, const ByteBuffer& err) {
    fail("tavik plugin-session-start was stopped by " + signal_name + evidence(out, err));
}

void interrupted(int sig, const ByteBuffer& out, const ByteBuffer& err) {
    fail(interrupted_statement(sig) + evidence(out, err));
}
