#pragma once

#include <functional>
#include <optional>
#include <string>

#include "command.hpp"
#include "run_outcome.hpp"

namespace auto_pick {

// Runs a command to its end under limits, and what came of it: the program's exit and both its
// outputs, a run cut short, or what kept the run from being made or carried through.

// Told once, kStillRunningAfter into a run without a deadline, that it is still running: with
// the signal that stopped the tool ("SIGSTOP"), or empty; and how the tool itself ended, when it
// has (a process it started still holds its outputs).
using StillRunning =
    std::function<void(const std::string& stopped_by, const std::optional<std::string>& exited)>;

// Starts the tool through the limits' launcher, feeds it the payload while draining both outputs
// under the capture limit, and waits for it to exit and for its outputs to end, or until the
// deadline passes or an interrupt comes; a stopped tool is waited for. The tool and everything
// it started have ended when this returns. A tool that does not read its input, or exits
// non-zero, is a result like any other.
[[nodiscard]] RunOutcome run_tool(const ToolCommand& command, const RunLimits& limits,
                                  const StillRunning& still_running = {});

}  // namespace auto_pick
