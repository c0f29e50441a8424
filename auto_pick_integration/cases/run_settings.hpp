#pragma once

#include <string>
#include <variant>
#include <vector>

#include "tool_run.hpp"

namespace auto_pick {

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

// The limits of every run, and the deadline as given (e.g. "30"), as its messages show it.
struct RunOptions : RunLimits {
    std::string deadline_as_given;
    // Where the deadline came from: "TAVIK_RUN_TIMEOUT", or the build's own default for CTest.
    const char* deadline_from = kRunTimeoutVariable;
};

// The options in this process's environment (kRunnerVariable, kRunTimeoutVariable, else the
// build's kBuildRunTimeoutVariable, kCaptureLimitVariable), or what is wrong with them, in a
// line naming the variable and its value (e.g. "TAVIK_RUN_TIMEOUT=5s: not a number of seconds
// above 0 (and at most a year)").
[[nodiscard]] std::variant<RunOptions, std::string> run_options_from_environment();

// Program and arguments of the launcher in `value`; empty when there is none.
[[nodiscard]] std::vector<std::string> launcher_prefix(const char* value);

}  // namespace auto_pick
