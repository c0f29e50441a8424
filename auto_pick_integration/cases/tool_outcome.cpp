#include "tool_outcome.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "case_failure.hpp"
#include "case_report.hpp"
#include "interruption.hpp"
#include "path_text.hpp"
#include "rerun_script.hpp"
#include "utf8.hpp"

namespace auto_pick {

namespace {

constexpr const char* kFailedToRun = "failed to run tavik plugin-session-start: ";

// Both streams, as a message shows them.
std::string evidence(const std::string& out, const std::string& err) {
    std::string text = "; got stdout:\n";
    append_shown(text, out, kKeptStdoutName);
    text += "\nstderr:\n";
    append_shown(text, err, kKeptStderrName);
    return text;
}

// Where `bytes` may be cut at `at` for a message: moved back to the start of a character, so that
// a whole character is not shown as U+FFFD for being cut.
std::size_t character_start(std::string_view bytes, std::size_t at) {
    for (int back = 0; back < 3 && at > 0 && (static_cast<unsigned char>(bytes[at]) & 0xC0) == 0x80;
         ++back) {
        --at;
    }
    return at;
}

// Notes both outputs whole in the case's record, for a kept home.
void keep_outputs(const std::string& out, const std::string& err) {
    CaseRecord* record = case_record();
    if (record == nullptr || !keeping_failed_homes()) return;
    record->stdout_text = out;
    record->stderr_text = err;
}

[[noreturn]] void cut_short(const RunCutShort& cut, const RunOptions& options) {
    std::string statement;
    switch (cut.why) {
        case RunCutShort::Why::interrupted: statement = interrupted_statement(cut.signal); break;
        case RunCutShort::Why::timed_out:
            statement = "tavik plugin-session-start did not finish within " +
                        options.deadline_as_given + " s (" +
                        (std::string_view(options.deadline_from) == kRunTimeoutVariable
                             ? std::string(kRunTimeoutVariable)
                             : std::string("the build's default under CTest; ") +
                                   kRunTimeoutVariable + " sets another") +
                        ")";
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

// Why `program` could not start, when exec's error names something else than the file itself:
// a missing #! interpreter gives ENOENT for a file that exists, and a file in no format the
// system runs gives ENOEXEC; or what to do, for a file without the execute bit (EACCES). Empty
// otherwise.
std::string why_not_started(const std::string& program, const std::error_code& error) {
    std::error_code status_error;
    if (error == std::error_code(EACCES, std::generic_category())) {
        const auto status = std::filesystem::status(text_path(program), status_error);
        constexpr auto kExec = std::filesystem::perms::owner_exec |
                               std::filesystem::perms::group_exec |
                               std::filesystem::perms::others_exec;
        if (std::filesystem::is_regular_file(status) &&
            (status.permissions() & kExec) == std::filesystem::perms::none) {
            return "\nhint: it is not executable: chmod +x " + program;
        }
        return {};
    }
    const bool missing = error == std::error_code(ENOENT, std::generic_category());
    const bool no_format = error == std::error_code(ENOEXEC, std::generic_category());
    if ((!missing && !no_format) ||
        !std::filesystem::is_regular_file(text_path(program), status_error)) {
        return {};
    }
    std::string line;
    std::ifstream file(text_path(program), std::ios::binary);
    std::getline(file, line);
    if (line.rfind("#!", 0) != 0) return no_format ? " (a script needs a #! line)" : "";
    const std::size_t start = line.find_first_not_of(" \t", 2);
    if (!missing || start == std::string::npos) return {};
    const std::string interpreter = line.substr(start, line.find_first_of(" \t\r", start) - start);
    if (std::filesystem::exists(text_path(interpreter), status_error)) return {};
    return " (its interpreter " + interpreter + " does not exist)";
}

[[noreturn]] void run_failed(const RunError& error, const RunOptions& options) {
    switch (error.kind) {
        case RunError::Kind::not_started:
            fail(kFailedToRun + ("cannot start " + error.what) + ": " + error.reason +
                 why_not_started(error.what, error.error));
        case RunError::Kind::failed: fail(kFailedToRun + error.what + ": " + error.reason);
        case RunError::Kind::past_capture_limit: break;
    }
    fail(kFailedToRun + error.what + " went past the capture limit of " +
         std::to_string(options.capture_limit) + " bytes (" + kCaptureLimitVariable + ")");
}

// Said once, beside the case, of a run without a deadline that goes on.
void note_still_running(const std::string& stopped_by, const std::optional<std::string>& exited) {
    const std::string after = " after " + std::to_string(kStillRunningAfter.count()) + " s";
    const std::string state =
        exited
            ? "exited (" + *exited + "), but a process it started still holds its outputs" + after
            : "is still running" + after +
                  (stopped_by.empty() ? "" : " (stopped by " + stopped_by + ")");
    note_beside_case("tavik plugin-session-start " + state + "; " + kRunTimeoutVariable +
                     "=<seconds> sets a deadline for each run");
}

}  // namespace

void append_shown(std::string& message, std::string_view bytes, std::string_view file) {
    if (bytes.size() <= kShownWhole) {
        utf8::append_repaired(message, bytes);
        return;
    }
    const std::size_t head = character_start(bytes, kShownEnd);
    const std::size_t tail = character_start(bytes, bytes.size() - kShownEnd);
    utf8::append_repaired(message, bytes.substr(0, head));
    message += "\n[... " + std::to_string(tail - head) + " bytes not shown";
    if (keeping_failed_homes()) {
        message += "; the kept home holds all " + std::to_string(bytes.size()) + " in its file " +
                   std::string(file);
    } else {
        message += std::string("; ") + kKeepFailedHomesVariable + "=1 keeps them all";
    }
    message += " ...]\n";
    utf8::append_repaired(message, bytes.substr(tail));
}

RunResult run(const ToolCommand& command, const RunOptions& options) {
    ToolRun tool(command, options);
    std::optional<RunOutcome> ended;
    if (!options.deadline) {
        ended = tool.wait(ToolRun::Clock::now() + kStillRunningAfter);
        if (!ended) note_still_running(tool.stopped_by(), tool.exit_description());
    }
    RunOutcome outcome = ended ? std::move(*ended) : tool.wait(std::nullopt).value();
    if (const RunCutShort* cut = std::get_if<RunCutShort>(&outcome)) {
        keep_outputs(cut->out, cut->err);
        cut_short(*cut, options);
    }
    if (const RunResult* result = std::get_if<RunResult>(&outcome)) {
        keep_outputs(result->out, result->err);
    }
    if (const RunError* error = std::get_if<RunError>(&outcome)) run_failed(*error, options);
    return std::get<RunResult>(std::move(outcome));
}

RunOptions run_options_now() {
    std::variant<RunOptions, std::string> options = run_options_from_environment();
    if (const std::string* wrong = std::get_if<std::string>(&options)) {
        fail(kFailedToRun + *wrong);
    }
    return std::get<RunOptions>(std::move(options));
}

RunResult run(const ToolCommand& command) {
    return run(command, run_options_now());
}

}  // namespace auto_pick
