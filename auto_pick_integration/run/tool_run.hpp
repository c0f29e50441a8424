#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace auto_pick {

// A command to run: a program, its arguments, the changes to the environment it inherits, and
// the bytes of its standard input.

// One change to the environment the tool inherits: set `name` to `value` (an empty one too), or
// remove `name` when there is no value.
struct EnvChange {
    std::string name;
    std::optional<std::string> value;
};

// A prepared command, owned by its caller until it is run.
struct ToolCommand {
    std::filesystem::path executable;
    std::vector<std::string> arguments;
    // Applied in order on top of the test process's environment; the last entry for a name wins.
    std::vector<EnvChange> environment;
    std::optional<std::string> payload;
};

void set_env(ToolCommand& command, std::string name, std::string value);
void set_payload(ToolCommand& command, std::string bytes);

// `base` (NAME=value entries) with `changes` applied, names matched the platform's way.
[[nodiscard]] std::vector<std::string> child_environment(std::vector<std::string> base,
                                                         const std::vector<EnvChange>& changes);

// A run of a command under limits, and what came of it: the program's exit and both its outputs,
// a run cut short, or what kept the run from being made or carried through.

// How many bytes one stream may capture unless the caller says: far beyond any hook's output, so
// that a tool that logs freely still passes, and small enough that a flood on both streams fails
// its case cleanly inside a small CI machine's 256 MiB memory cgroup. A failure's message shows at
// most about 1 MiB of a stream, so GoogleTest, which keeps every message to the end of the run,
// holds little of it.
inline constexpr std::size_t kDefaultCaptureLimit = std::size_t{16} << 20;

// What bounds a run.
struct RunLimits {
    // Program and leading arguments the tool is started through; empty: started directly.
    std::vector<std::string> launcher;
    // Seconds a run may take; none: no deadline.
    std::optional<double> deadline;
    // Bytes one output stream may capture.
    std::size_t capture_limit = kDefaultCaptureLimit;
};

// How long a run without a deadline goes before its caller says it is still running.
inline constexpr std::chrono::seconds kStillRunningAfter{10};

// How long the end of a run may wait for what it kills to be gone: far beyond what killing and
// reaping takes. A process that cannot end (frozen by a cgroup freezer, stuck in the kernel)
// must not hold the program for ever.
inline constexpr std::chrono::seconds kEndingBound{5};

// How a process ended, as the system reports it.
struct ExitStatus {
    // As waitpid reports it; on Windows, the process's exit code.
    int raw = 0;

    [[nodiscard]] bool success() const noexcept;
    // Whether the process ended by itself, with an exit code: not killed by a signal, nor ended
    // by an exception.
    [[nodiscard]] bool exited() const noexcept;
    // "exit code N", or "killed by signal N (SIGNAME)"; on Windows "exit code N", or
    // "exception 0xC0000005" for a process ended by an exception.
    [[nodiscard]] std::string describe() const;
};

// A run to its end: the tool exited and both its outputs reached their end.
struct RunResult {
    ExitStatus status;
    std::string out;
    std::string err;
};

// A run cut short before its end, with what the tool had printed until then. Its tool and
// everything that tool started have been ended.
struct RunCutShort {
    enum class Why {
        interrupted,  // the program was asked to stop (by `signal`)
        timed_out,    // the deadline passed
    };
    Why why;
    int signal = 0;
    // Timed out while the tool was stopped (by this signal, e.g. "SIGTTOU"); empty otherwise.
    std::string stop_signal;
    // Timed out after the tool itself exited (its status described), while something it
    // started still held its outputs.
    std::optional<std::string> exited;
    std::string out;
    std::string err;
};

// A run that could not be made or carried through. Everything the tool started has ended.
struct RunError {
    enum class Kind {
        not_started,         // `what` names the program that could not be started
        failed,              // `what` names the step that failed, e.g. "reading standard error"
        past_capture_limit,  // `what` names the stream that went past it, e.g. "standard output"
    };
    Kind kind;
    std::string what;
    // The system's words for what went wrong; empty past the capture limit.
    std::string reason;
    // The system's error, where there is one: errno on POSIX, GetLastError() on Windows.
    std::error_code error;
};

using RunOutcome = std::variant<RunResult, RunCutShort, RunError>;

class ToolProcess;

// One run: starts the tool through the limits' launcher, feeds it the payload while draining both
// outputs under the capture limit, and waits for it to exit and for its outputs to end, or until
// the deadline passes or an interrupt comes; a stopped tool is waited for. A tool that does not
// read its input, or exits non-zero, is a result like any other. The tool and everything it
// started have ended once the outcome is given, and when the run is destroyed.
class ToolRun {
  public:
    using Clock = std::chrono::steady_clock;

    // Starts the tool; a start that fails is the first wait's outcome.
    ToolRun(const ToolCommand& command, const RunLimits& limits);
    ToolRun(const ToolRun&) = delete;
    ToolRun& operator=(const ToolRun&) = delete;
    ~ToolRun();

    // Waits until the run ends (its outcome, given once) or `until` passes (nothing).
    [[nodiscard]] std::optional<RunOutcome> wait(std::optional<Clock::time_point> until);

    // Looks at the tool now: the signal that stopped it ("SIGSTOP"), or empty. A stopped tool is
    // waited for like any other: something may continue it.
    [[nodiscard]] std::string stopped_by();
    // How the tool itself ended, when it has exited (something it started may still hold its
    // outputs).
    [[nodiscard]] std::optional<std::string> exit_description();

  private:
    [[nodiscard]] RunOutcome cut_short(RunCutShort cut);

    std::unique_ptr<ToolProcess> tool_;
    std::optional<Clock::time_point> deadline_;
    std::optional<RunOutcome> outcome_;  // one known before the tool runs
};

#ifndef _WIN32
// As the program starts: makes it the reaper of every orphan among its descendants, so that what
// a tool leaves outside its group comes back to it, but only when it has no child yet. A child
// inherited through exec (`sh -c 'helper & exec auto_pick_integration'`) is not the program's to
// end, and a reaper could not tell it from a tool's.
void adopt_orphans_if_childless() noexcept;
#endif

}  // namespace auto_pick
