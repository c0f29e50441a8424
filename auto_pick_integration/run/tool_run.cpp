#include "tool_run.hpp"

#include <memory>
#include <utility>

#include "interruption.hpp"
#include "process_environment.hpp"
#include "tool_process.hpp"

namespace auto_pick {

std::vector<std::string> tool_environment(const ToolCommand& command, const RunLimits& /*limits*/) {
    return child_environment(environment_entries(), command.environment);
}

RunOutcome run_tool(const ToolCommand& command, const RunLimits& limits,
                    const StillRunning& still_running) {
    using Clock = ToolProcess::Clock;
    using Why = RunCutShort::Why;
    if (const int sig = pending_interrupt(); sig != 0) {
        return RunCutShort{Why::interrupted, sig, {}, std::nullopt, {}, {}};
    }
    // A run without a deadline looks at the clock once, to say it is still running.
    const Clock::time_point start = Clock::now();
    std::optional<Clock::time_point> deadline;
    std::optional<Clock::time_point> note_at;
    if (limits.deadline) {
        deadline = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(*limits.deadline));
    } else {
        note_at = start + kStillRunningAfter;
    }
    try {
        const std::unique_ptr<ToolProcess> tool = start_tool(command, limits);
        const auto cut_short = [&](Why why, int signal, std::string stop_signal = {},
                                   std::optional<std::string> exited = std::nullopt) {
            RunCutShort cut{why, signal, std::move(stop_signal), std::move(exited), {}, {}};
            (void)tool->end();
            tool->take_outputs(cut.out, cut.err);
            return cut;
        };
        while (!tool->wait(deadline ? deadline : note_at)) {
            if (const int sig = pending_interrupt(); sig != 0)
                return cut_short(Why::interrupted, sig);
            const Clock::time_point now = Clock::now();
            if (note_at && now >= *note_at) {
                note_at.reset();
                if (still_running) still_running(tool->stopped_by(), tool->exit_description());
            }
            if (deadline && now >= *deadline) {
                // The tool itself may be stopped, or done with something it started holding its
                // outputs.
                return cut_short(Why::timed_out, 0, tool->stopped_by(), tool->exit_description());
            }
        }
        const std::optional<ExitStatus> status = tool->end();
        if (!status) {
            if (const int sig = pending_interrupt(); sig != 0)
                return cut_short(Why::interrupted, sig);
            return RunError{RunError::Kind::failed,
                            "ending it",
                            "a process it started did not end within " +
                                std::to_string(kEndingBound.count()) + " s of SIGKILL",
                            {}};
        }
        RunResult result{*status, {}, {}};
        tool->take_outputs(result.out, result.err);
        return result;
    } catch (RunError& error) {
        return std::move(error);
    }
}

}  // namespace auto_pick
