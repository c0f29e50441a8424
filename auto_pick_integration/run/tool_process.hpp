#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "tool_run.hpp"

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
    // Ends everything the tool started, as end() does.
    virtual ~ToolProcess() = default;

    struct Progress {
        bool finished = false;  // the tool exited and both outputs are at their end
    };
    // Feeds the input and drains the outputs until something happens, `until` comes (when
    // given), or a short while has passed, so that the caller can look at interrupts and the
    // clock. Throws a RunError when an output goes past the capture limit or cannot be read.
    [[nodiscard]] virtual Progress wait(std::optional<Clock::time_point> until) = 0;

    // Looks at the tool now: the signal that stopped it ("SIGSTOP"), or empty. A stopped tool is
    // waited for like any other: something may continue it.
    [[nodiscard]] virtual std::string stopped_by() = 0;
    // How the tool itself ended, when it has exited (something it started may still hold its
    // outputs).
    [[nodiscard]] virtual std::optional<std::string> exit_description() = 0;

    // Ends the tool and everything it started at once.
    virtual void end() noexcept = 0;
    // The tool's exit status once finished, after ending what it left; none when what it
    // started did not end within the bound of an ending.
    [[nodiscard]] virtual std::optional<ExitStatus> finish() = 0;
    // The captured outputs, once the run is finished or ended: what the pipes still held is
    // taken without waiting for more.
    [[nodiscard]] virtual std::string take_out() = 0;
    [[nodiscard]] virtual std::string take_err() = 0;
};

// Starts the tool of `command` as `limits` say, with the command's payload to feed and its
// outputs to capture up to the capture limit. Throws a RunError when it cannot start.
[[nodiscard]] std::unique_ptr<ToolProcess> start_tool(const ToolCommand& command,
                                                      const RunLimits& limits);
