#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tool_command.hpp"
#include "tool_run.hpp"

namespace auto_pick {

// What every run of the tool takes from the program's environment, and what its outcome means
// for a case.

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

// The words of a run that did not reach its end, with what the tool had printed until then. A run
// cut short: "tavik plugin-session-start did not finish within N s (TAVIK_RUN_TIMEOUT)", "... was
// stopped by SIGNAME", or the interrupt's own statement. A run that could not be made or carried
// through: "failed to run tavik plugin-session-start: <what>: <error>", or "... went past the
// capture limit of N bytes (TAVIK_CAPTURE_LIMIT)". Empty for a run that reached its end.
[[nodiscard]] std::string failure_words(const RunOutcome& outcome, const RunOptions& options);

// What the console says once, kStillRunningAfter into a run without a deadline: that the tool is
// still running (stopped by `stopped_by`, when it is) or, when it has `exited`, that a process it
// started still holds its outputs; and how to set a deadline.
[[nodiscard]] std::string still_running_words(const std::string& stopped_by,
                                              const std::optional<std::string>& exited);

// The options in this process's environment now; fails the case with "failed to run tavik
// plugin-session-start: VAR=value: <what is wrong>" when they are wrong.
[[nodiscard]] RunOptions run_options_now();

// A failure's message shows a stream whole up to kShownWhole bytes; past that, its first and last
// kShownEnd bytes and the count between, so that neither the program's memory nor a CI log grows
// with a flood.
inline constexpr std::size_t kShownWhole = std::size_t{1} << 20;
inline constexpr std::size_t kShownEnd = std::size_t{512} << 10;
// The names of the files a failing case's kept home holds its outputs in, whole.
inline constexpr const char* kKeptStdoutName = "stdout";
inline constexpr const char* kKeptStderrName = "stderr";

// Appends captured `bytes` as a failure's message shows them, decoded (each maximal ill-formed
// subpart as U+FFFD): whole, or cut as above, with a line saying how many bytes are not shown
// and, when failing homes are kept, in which of the kept home's files (`file`) they are.
void append_shown(std::string& message, std::string_view bytes, std::string_view file);

}  // namespace auto_pick
