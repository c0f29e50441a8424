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

// Program and arguments of the launcher in `value`; empty when there is none.
[[nodiscard]] std::vector<std::string> launcher_prefix(const char* value);

// Starts the tool, feeds it the payload while draining both outputs, and waits for it to exit.
// Fails the case with "failed to run tavik plugin-session-start: <error>" when the tool cannot
// be started, an output cannot be read, or its exit cannot be waited for. A tool that does not
// read its input, or exits non-zero, is not a failure here.
[[nodiscard]] RunResult run(ToolCommand command);
