#include "tool_outcome.hpp"

#include <string>
#include <utility>
#include <variant>

#include "case_failure.hpp"
#include "interruption.hpp"
#include "run_limits.hpp"
#include "utf8.hpp"

namespace {

// Both streams, decoded: each maximal ill-formed subpart as U+FFFD.
std::string evidence(const std::string& out, const std::string& err) {
    std::string text = "; got stdout:\n";
    utf8::append_repaired(text, out);
    text += "\nstderr:\n";
    utf8::append_repaired(text, err);
    return text;
}

[[noreturn]] void cut_short(const RunCutShort& cut) {
    std::string statement;
    switch (cut.why) {
        case RunCutShort::Why::interrupted: statement = interrupted_statement(cut.signal); break;
        case RunCutShort::Why::timed_out:
            statement = "tavik plugin-session-start did not finish within " + cut.deadline +
                        " s (" + kRunTimeoutVariable + ")";
            if (!cut.stop_signal.empty()) {
                statement += ": it was stopped by " + cut.stop_signal;
            } else if (cut.exited) {
                statement += ": it exited (" + *cut.exited +
                             "), but a process it started still holds its outputs";
            }
            break;
    }
    fail(statement + evidence(cut.out, cut.err));
}

}  // namespace

RunResult finished(RunOutcome outcome) {
    if (const RunCutShort* cut = std::get_if<RunCutShort>(&outcome)) cut_short(*cut);
    return std::get<RunResult>(std::move(outcome));
}

RunResult run(const ToolCommand& command, const RunOptions& options) {
    return finished(run_tool(command, options));
}

RunOptions run_options_now() {
    std::variant<RunOptions, std::string> options = run_options_from_environment();
    if (const std::string* wrong = std::get_if<std::string>(&options)) {
        fail("failed to run tavik plugin-session-start: " + *wrong);
    }
    return std::get<RunOptions>(std::move(options));
}

RunResult run(const ToolCommand& command) {
    return run(command, run_options_now());
}
