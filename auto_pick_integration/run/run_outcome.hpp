#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "command.hpp"
#include "exit_status.hpp"

namespace auto_pick {

// What bounds a run of a command and what comes of it, for the runner and the platform's process
// of a run alike.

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

// How long a run without a deadline goes before it says it is still running.
inline constexpr std::chrono::seconds kStillRunningAfter{10};

// How long the end of a run may wait for what it kills to be gone: far beyond what killing and
// reaping takes. A process that cannot end (frozen by a cgroup freezer, stuck in the kernel)
// must not hold the program for ever.
inline constexpr std::chrono::seconds kEndingBound{5};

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

}  // namespace auto_pick
