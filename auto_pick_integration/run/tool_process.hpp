#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "byte_buffer.hpp"
#include "run_options.hpp"
#include "tool_command.hpp"
#include "tool_run.hpp"

// The tool of one run and what the system does for it: its start, its input and outputs, its
// exit and the end of everything it started. One implementation per platform; the run's
// algorithm (tool_run.cpp) is the same on all.
class ToolProcess {
  public:
    using Clock = std::chrono::steady_clock;

    // Starts the tool of `command` as `options` say, with the command's payload to feed and its
    // outputs to capture up to the capture limit. Fails the run when it cannot start.
    ToolProcess(const ToolCommand& command, const RunOptions& options);
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;
    // Ends everything the tool started, as end() does.
    ~ToolProcess();

    struct Progress {
        bool finished = false;   // the tool exited and both outputs are at their end
        std::string stopped_by;  // the signal that stopped the tool ("SIGTTOU"), or empty
    };
    // Feeds the input and drains the outputs until something happens, `until` comes (when
    // given), or a short while has passed, so that the caller can look at interrupts and the
    // clock. Fails the run when an output goes past the capture limit or cannot be read.
    [[nodiscard]] Progress wait(std::optional<Clock::time_point> until);

    // Looks at the tool now: the signal that stopped it, or empty.
    [[nodiscard]] std::string stopped_by();
    // How the tool itself ended, when it has exited (something it started may still hold its
    // outputs).
    [[nodiscard]] std::optional<std::string> exit_description();

    // Ends the tool and everything it started at once.
    void end() noexcept;
    // The tool's exit status once finished, after ending what it left; none when what it
    // started did not end within the bound of an ending.
    [[nodiscard]] std::optional<ExitStatus> finish();
    // The captured outputs, once the run is finished or ended: what the pipes still held is
    // taken without waiting for more.
    [[nodiscard]] ByteBuffer take_out();
    [[nodiscard]] ByteBuffer take_err();

  private:
    struct State;
    std::unique_ptr<State> state_;
};
