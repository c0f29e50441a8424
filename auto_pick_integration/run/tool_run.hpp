#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "byte_buffer.hpp"
#include "tool_command.hpp"

struct ExitStatus {
    // As waitpid reports it; on Windows, the process's exit code.
    int raw = 0;

    [[nodiscard]] bool success() const noexcept;
    // "exit code N", or "killed by signal N (SIGNAME)"; on Windows "exit code N", or
    // "exception 0xC0000005" for a process ended by an exception.
    [[nodiscard]] std::string describe() const;
};

struct RunResult {
    ExitStatus status;
    ByteBuffer out;
    ByteBuffer err;
};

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

// What is wrong with the run settings in the environment (kRunTimeoutVariable and the build's
// deadline, kCaptureLimitVariable), in a line naming the variable and its value; empty when
// they are fine. The program checks them before any case runs.
[[nodiscard]] std::string run_setting_error();

// Program and arguments of the launcher in `value`; empty when there is none.
[[nodiscard]] std::vector<std::string> launcher_prefix(const char* value);

// Starts the tool, feeds it the payload while draining both outputs, and waits for it to exit.
// Fails the case with "failed to run tavik plugin-session-start: <error>" when the tool cannot
// be started, an output cannot be read, or its exit cannot be waited for; with "did not finish
// within N s (TAVIK_RUN_TIMEOUT)" when it has not finished by its deadline, and on POSIX with
// "was stopped by SIGNAME" when it stops; with "... went past the capture limit of N bytes" when
// a stream grows past the capture limit, a sixteenth of usable memory per stream
// (kCaptureLimitVariable overrides it), so that even a failure showing both streams fits in
// memory, and with "out of memory capturing ..." when memory runs out before that. The tool and
// everything it started have ended when this returns or fails. A tool that does not read its
// input, or exits non-zero, is not a failure here.
[[nodiscard]] RunResult run(ToolCommand command);
