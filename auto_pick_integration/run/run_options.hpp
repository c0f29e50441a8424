#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// What every run of the tool takes from the program's environment, read once.

// Names the variable holding a launcher (program and leading arguments, separated by single
// spaces) that the tool is started through, for builds whose target cannot run directly.
inline constexpr const char* kRunnerVariable = "TAVIK_RUNNER";

// Names the variable holding the deadline of one run, in seconds (a decimal number above 0, at
// most a year). Without it a run has no deadline, unless the build's test driver hands one over
// under a name of its own (so that the caller's still wins): CTest gives the cases 30 s, below
// CTest's own limit, so that the program reports a hang itself.
inline constexpr const char* kRunTimeoutVariable = "TAVIK_RUN_TIMEOUT";
inline constexpr const char* kBuildRunTimeoutVariable = "AUTO_PICK_BUILD_RUN_TIMEOUT";

// Names the variable that overrides the capture limit, in bytes (a whole number above 0).
inline constexpr const char* kCaptureLimitVariable = "TAVIK_CAPTURE_LIMIT";

struct RunOptions {
    // Program and leading arguments the tool is started through; empty: started directly.
    std::vector<std::string> launcher;
    // Seconds a run may take, and the value as given (e.g. "30"); none: no deadline.
    std::optional<double> deadline;
    std::string deadline_as_given;
    // Bytes one output stream may capture.
    std::size_t capture_limit = SIZE_MAX;
};

// The options in this process's environment (kRunnerVariable, kRunTimeoutVariable, else the
// build's kBuildRunTimeoutVariable, kCaptureLimitVariable), or what is wrong with them, in a
// line naming the variable and its value (e.g. "TAVIK_RUN_TIMEOUT=5s: not a number of seconds
// above 0 (and at most a year)").
[[nodiscard]] std::variant<RunOptions, std::string> run_options_from_environment();

// Program and arguments of the launcher in `value`; empty when there is none.
[[nodiscard]] std::vector<std::string> launcher_prefix(const char* value);

// The share of memory one stream may capture. A failure that shows both streams holds them
// about eight times over at its peak with an XML report (the captured bytes, the message, the
// text shown on the console, GoogleTest's copies and the report's), about six times with a JSON
// report and four without one: with each stream at most a 32nd, that is at most half of the
// memory, which leaves the rest to the program, its tool and whatever shares its cgroup.
inline constexpr unsigned kCaptureShare = 32;

// How many bytes one stream may capture unless kCaptureLimitVariable says: a share of the memory
// the program may use (`memory`, 0 when unknown).
[[nodiscard]] std::size_t capture_limit(unsigned long long memory);

// The machine's memory as far as this process may use it: physical memory, or less where the
// system says so (the memory limit of the process's own cgroup or of one above it); 0 when
// unknown. Per platform.
[[nodiscard]] unsigned long long usable_memory() noexcept;

// The files that hold the memory limits binding this process, given its /proc/self/cgroup
// (`membership`) and /proc/self/mountinfo (`mounts`): for cgroup v2 and for the v1 memory
// controller, its own cgroup's limit file and those of each cgroup above it, up to the mounted
// root of the hierarchy (a container sees only its own part). The lowest of them binds.
[[nodiscard]] std::vector<std::string> memory_limit_files(std::string_view membership,
                                                          std::string_view mounts);
