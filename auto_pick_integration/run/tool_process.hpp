#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command.hpp"
#include "run_outcome.hpp"

namespace auto_pick {

// The platform's part of one run: the tool's start, its outputs, its exit and the end of all it
// started.

// How much of an output stream one read asks for.
inline constexpr std::size_t kReadChunk = std::size_t{64} << 10;

// The tool of one run and what the system does for it: its start, its input and outputs, its
// exit and the end of everything it started. One implementation per platform; the run's
// algorithm (tool_run.cpp) is the same on all.
class ToolProcess {
  public:
    using Clock = std::chrono::steady_clock;

    ToolProcess() = default;
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;
    // Ends everything the tool started.
    virtual ~ToolProcess() = default;

    // Drains the outputs while it feeds the input, until something happens, `until` comes (when
    // given), or a short while has passed, so that the caller can look at interrupts and the
    // clock; true once the tool has exited and both outputs are at their end. Throws a RunError
    // when an output goes past the capture limit or cannot be read.
    [[nodiscard]] virtual bool wait(std::optional<Clock::time_point> until) = 0;

    // Looks at the tool now: the signal that stopped it ("SIGSTOP"), or empty. A stopped tool is
    // waited for like any other: something may continue it.
    [[nodiscard]] virtual std::string stopped_by() = 0;
    // How the tool itself ended, when it has exited (something it started may still hold its
    // outputs).
    [[nodiscard]] virtual std::optional<std::string> exit_description() = 0;

    // Ends the tool and everything it started at once: the tool's exit status once it has
    // exited; none when it has not, or what it started did not end within the bound of an
    // ending.
    virtual std::optional<ExitStatus> end() = 0;
    // The captured outputs, once the run has ended: what the pipes still held is taken without
    // waiting for more.
    virtual void take_outputs(std::string& out, std::string& err) = 0;
};

// The environment the tool of `command` starts with, as NAME=value entries: the program's own,
// with what `limits` give back, then the command's changes.
[[nodiscard]] std::vector<std::string> tool_environment(const ToolCommand& command,
                                                        const RunLimits& limits);

// Starts the tool of `command` as `limits` say, with the command's payload to feed and its
// outputs to capture up to the capture limit. Throws a RunError when it cannot start.
[[nodiscard]] std::unique_ptr<ToolProcess> start_tool(const ToolCommand& command,
                                                      const RunLimits& limits);

}  // namespace auto_pick
