#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "case_failure.hpp"
#include "tool_run.hpp"

namespace auto_pick {

// The tool under test: where it is found, and `tavik plugin-session-start` with the baseline
// environment of every case.

// Where the caller names the tool; wins over everything else.
inline constexpr const char* kTavikBinVariable = "TAVIK_BIN";
// Where the build's own test drivers (make run, CTest) hand over the tool the build chose.
inline constexpr const char* kBuildTavikVariable = "AUTO_PICK_BUILD_TAVIK";

// A location of the tool given at run time, and the variable it was read from.
struct GivenLocation {
    std::string path;
    const char* variable;

    // By the variable's name, not its address: a literal need not have one address everywhere.
    bool operator==(const GivenLocation& other) const {
        return path == other.path && std::string_view(variable) == other.variable;
    }
};

// The tool's location given at run time: TAVIK_BIN, else the build's choice. TAVIK_BIN set but
// empty is given as it is (an empty path), so that the case fails instead of testing another
// tool; an empty build's choice counts as unset. Nothing when neither is given.
[[nodiscard]] std::optional<GivenLocation> given_tavik_location();

// Where the tool under test was chosen, in words: "TAVIK_BIN", "the build's choice,
// AUTO_PICK_BUILD_TAVIK" or "beside the program" (with no location given).
[[nodiscard]] std::string location_source(const std::optional<GivenLocation>& given);

// Finds the tool: `given` when set, otherwise `tavik` (with the platform's executable suffix)
// beside the running program (asked for only then), or beside its folder when that folder is
// named `deps`. The tool found, named by its full path; or, when there is no candidate, the given
// location is empty, or the candidate is not a regular file, the case's failure: where the
// candidate came from and, for a relative one, the directory it was read against.
[[nodiscard]] std::variant<std::filesystem::path, std::string> locate_tavik(
    const std::optional<GivenLocation>& given,
    const std::function<std::filesystem::path()>& running_program);

// Locates the tool for this process and returns the command with the baseline environment:
// the home under ZQT_HOME, HOME and USERPROFILE, and the variables that must not leak in from
// the caller removed. A tool that cannot be located fails the case at `where`.
[[nodiscard]] ToolCommand tool_command(const std::filesystem::path& home,
                                       SourceLine where = SourceLine::current());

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

// Names the variable that, set to anything but empty or "0", has failing cases keep their scratch
// homes, each with a script that reruns the tool as the case did.
inline constexpr const char* kKeepFailedHomesVariable = "TAVIK_KEEP_FAILED_HOMES";

// Whether kKeepFailedHomesVariable asks for failing cases' homes to be kept.
[[nodiscard]] bool keeping_failed_homes();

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

// The first line of `text` that contains both `hookSpecificOutput` and `zqt-live-auto-pick`.
// Lines end at a line feed, which is not part of the line, nor is a carriage return right
// before it; text after the last line feed is a final line when not empty.
[[nodiscard]] std::optional<std::string_view> first_auto_pick_candidate(std::string_view text);

}  // namespace auto_pick
