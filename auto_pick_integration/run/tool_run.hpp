#pragma once

#include <optional>
#include <string>
#include <variant>

#include "run_options.hpp"
#include "tool_command.hpp"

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
        timed_out,    // the deadline passed (`deadline`, as given)
    };
    Why why;
    int signal = 0;
    // Timed out while the tool was stopped (by this signal, e.g. "SIGTTOU"); empty otherwise.
    std::string stop_signal;
    std::string deadline;
    // Timed out after the tool itself exited (its status described), while something it
    // started still held its outputs.
    std::optional<std::string> exited;
    std::string out;
    std::string err;
};

using RunOutcome = std::variant<RunResult, RunCutShort>;

// Starts the tool through the options' launcher, feeds it the payload while draining both
// outputs under the capture limit, and waits for it to exit and for its outputs to end, or
// until the deadline passes or an interrupt comes; a stopped tool is waited for. The tool and
// everything it started have ended when this returns or fails. Fails the case with "failed to run
// tavik plugin-session-start: <error>" when the tool cannot be started, an output cannot be read,
// its exit cannot be waited for, or what it started does not end; with "... went past the capture
// limit of N bytes (TAVIK_CAPTURE_LIMIT)" when a stream grows past the limit. A tool that does not
// read its input, or exits non-zero, is not a failure here.
[[nodiscard]] RunOutcome run_tool(const ToolCommand& command, const RunOptions& options);
