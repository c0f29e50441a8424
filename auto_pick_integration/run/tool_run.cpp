#include "tool_run.hpp"

#include <cstdio>
#include <utility>

#include "case_failure.hpp"
#include "interruption.hpp"
#include "run_limits.hpp"
#include "tool_process.hpp"

void run_failed(const std::string& what, const std::string& error) {
    fail("failed to run tavik plugin-session-start: " + what + ": " + error);
}

RunDeadline::RunDeadline(Clock::time_point start, std::optional<double> seconds,
                         std::string as_given)
    : seconds_(std::move(as_given)) {
    if (seconds) {
        at_ = start +
              std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*seconds));
    } else {
        note_at_ = start + kStillRunningAfter;
    }
}

std::optional<RunDeadline::Clock::time_point> RunDeadline::next() const {
    return at_ ? at_ : note_at_;
}

void RunDeadline::note(const std::string& stopped_by) {
    note_at_.reset();
    const std::string stopped = stopped_by.empty() ? "" : " (stopped by " + stopped_by + ")";
    std::printf(
        "auto_pick_integration: note: tavik plugin-session-start is still running after %lld "
        "s%s; %s=<seconds> sets a deadline for each run\n",
        static_cast<long long>(kStillRunningAfter.count()), stopped.c_str(), kRunTimeoutVariable);
    (void)std::fflush(stdout);
}

void capture_limit_passed(const char* stream, std::size_t limit) {
    fail("failed to run tavik plugin-session-start: " + std::string(stream) +
         " went past the capture limit of " + std::to_string(limit) + " bytes (" +
         kCaptureLimitVariable + ")");
}

RunOutcome run_tool(const ToolCommand& command, const RunOptions& options) {
    const auto cut_short = [&](RunCutShort::Why why, int signal, ToolProcess* tool,
                               std::string stop_signal = {},
                               std::optional<std::string> exited = std::nullopt) -> RunOutcome {
        RunCutShort cut{
            why, signal, std::move(stop_signal), options.deadline_as_given, std::move(exited),
            {},  {}};
        if (tool != nullptr) {
            tool->end();
            cut.out = tool->take_out();
            cut.err = tool->take_err();
        }
        return cut;
    };
    using Why = RunCutShort::Why;
    if (const int sig = pending_interrupt(); sig != 0) {
        return cut_short(Why::interrupted, sig, nullptr);
    }
    RunDeadline deadline(RunDeadline::Clock::now(), options.deadline, options.deadline_as_given);
    const std::unique_ptr<ToolProcess> started = start_tool(command, options);
    ToolProcess& tool = *started;
    while (true) {
        const ToolProcess::Progress progress = tool.wait(deadline.next());
        if (progress.finished) break;
        if (const int sig = pending_interrupt(); sig != 0) {
            return cut_short(Why::interrupted, sig, &tool);
        }
        const auto now = RunDeadline::Clock::now();
        if (deadline.note_due(now)) deadline.note(tool.stopped_by());
        if (deadline.passed(now)) {
            // The tool itself may be stopped, or done with something it started holding its
            // outputs.
            return cut_short(Why::timed_out, 0, &tool, tool.stopped_by(), tool.exit_description());
        }
    }
    const std::optional<ExitStatus> status = tool.finish();
    if (!status) {
        if (const int sig = pending_interrupt(); sig != 0) {
            return cut_short(Why::interrupted, sig, &tool);
        }
        run_failed("ending it", "a process it started did not end within " +
                                    std::to_string(kEndingBound.count()) + " s of SIGKILL");
    }
    return RunResult{*status, tool.take_out(), tool.take_err()};
}
