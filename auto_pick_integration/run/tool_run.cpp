#include "tool_run.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "interruption.hpp"
#include "path_text.hpp"
#include "process_environment.hpp"
#include "tool_process.hpp"

namespace auto_pick {

namespace {

bool names(std::string_view entry, std::string_view name) {
    return entry.size() > name.size() && entry[name.size()] == '=' &&
           same_variable_name(entry.substr(0, name.size()), name);
}

// A run cut short by the interrupt `sig`.
RunCutShort interrupted_by(int sig) {
    return {RunCutShort::Why::interrupted, sig, {}, std::nullopt, {}, {}};
}

}  // namespace

ToolRun::ToolRun(const ToolCommand& command, const RunLimits& limits) {
    if (const int sig = pending_interrupt(); sig != 0) {
        outcome_ = interrupted_by(sig);
        return;
    }
    if (limits.deadline) {
        deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(*limits.deadline));
    }
    // The program's own environment with the command's changes.
    ToolStart start{limits.launcher, !limits.launcher.empty(),
                    child_environment(environment_entries(), command.environment),
                    command.payload.value_or(""), limits.capture_limit};
    start.argv.push_back(path_text(command.executable));
    start.argv.insert(start.argv.end(), command.arguments.begin(), command.arguments.end());
    try {
        tool_ = std::make_unique<ToolProcess>(std::move(start));
    } catch (RunError& error) {
        outcome_ = std::move(error);
    }
}

ToolRun::~ToolRun() = default;

std::optional<RunOutcome> ToolRun::wait(std::optional<Clock::time_point> until) {
    if (!tool_) return std::exchange(outcome_, std::nullopt);
    std::optional<Clock::time_point> first = until;
    if (deadline_ && (!until || *deadline_ < *until)) first = deadline_;
    try {
        while (!tool_->wait(first)) {
            if (const int sig = pending_interrupt(); sig != 0) {
                return cut_short(interrupted_by(sig));
            }
            const Clock::time_point now = Clock::now();
            if (deadline_ && now >= *deadline_) {
                // The tool itself may be stopped, or done with something it started holding its
                // outputs.
                using Why = RunCutShort::Why;
                return cut_short(
                    {Why::timed_out, 0, tool_->stopped_by(), tool_->exit_description(), {}, {}});
            }
            if (until && now >= *until) return std::nullopt;
        }
        const std::optional<ExitStatus> status = tool_->end();
        if (!status) {
            if (const int sig = pending_interrupt(); sig != 0) {
                return cut_short(interrupted_by(sig));
            }
            tool_.reset();
            return RunError{RunError::Kind::failed,
                            "ending it",
                            "a process it started did not end within " +
                                std::to_string(kEndingBound.count()) + " s of SIGKILL",
                            {}};
        }
        RunResult result{*status, {}, {}};
        tool_->take_outputs(result.out, result.err);
        tool_.reset();
        return result;
    } catch (RunError& error) {
        tool_.reset();
        return std::move(error);
    }
}

RunOutcome ToolRun::cut_short(RunCutShort cut) {
    (void)tool_->end();
    tool_->take_outputs(cut.out, cut.err);
    tool_.reset();
    return cut;
}

std::string ToolRun::stopped_by() {
    return tool_ ? tool_->stopped_by() : std::string();
}

std::optional<std::string> ToolRun::exit_description() {
    return tool_ ? tool_->exit_description() : std::nullopt;
}

void set_env(ToolCommand& command, std::string name, std::string value) {
    command.environment.push_back({std::move(name), std::move(value)});
}

void set_payload(ToolCommand& command, std::string bytes) {
    command.payload = std::move(bytes);
}

std::vector<std::string> child_environment(std::vector<std::string> entries,
                                           const std::vector<EnvChange>& changes) {
    for (const EnvChange& change : changes) {
        std::erase_if(entries, [&](const std::string& entry) { return names(entry, change.name); });
        if (change.value) entries.push_back(change.name + '=' + *change.value);
    }
    return entries;
}

}  // namespace auto_pick
