#include "case_report.hpp"
#include "case_fixture.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <variant>

#include "console_text.hpp"
#include "hook_contract.hpp"
#include "interruption.hpp"
#include "live_record.hpp"
#include "path_text.hpp"
#include "tool_command.hpp"
#include "tool_outcome.hpp"
#include "utf8.hpp"

namespace auto_pick {

namespace {

bool contains(std::string_view text, std::string_view needle) {
    return text.find(needle) != std::string_view::npos;
}

// After a silent case's standard-error message: what the rule is, and the first line that breaks
// it, quoted (at most 200 bytes of it) with its number, so that a tool's other logging is not
// taken for the fault.
std::string stderr_hint(std::string_view bytes, std::string_view needle) {
    const std::size_t at = bytes.find(needle);
    const std::size_t start = bytes.rfind('\n', at) + 1;  // npos + 1: the first line
    const std::size_t end = std::min(bytes.find('\n', at), bytes.size());
    const std::string number = std::to_string(
        1 + std::count(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
    const std::string_view line = bytes.substr(start, std::min<std::size_t>(end - start, 200));
    return joined({"\nhint: standard error may hold anything but the text ", needle, "; line ",
                   number, " holds it: ", line, end - start > 200 ? "..." : ""});
}

}  // namespace

std::string joined(std::initializer_list<Part> parts) {
    std::size_t size = 0;
    for (const Part& part : parts) size += std::min(part.text.size(), kShownWhole + 200);
    std::string message;
    message.reserve(size);
    for (const Part& part : parts) {
        if (part.stream.empty()) {
            utf8::append_repaired(message, part.text);
        } else {
            append_shown(message, part.text, part.stream);
        }
    }
    return message;
}

bool holds_escaped_tag(std::string_view bytes) {
    return contains(bytes, R"(\u003czqt-live-auto-pick)") ||
           contains(bytes, R"(\u003Czqt-live-auto-pick)");
}

void auto_pick_integration::SetUp() {
    const testing::TestInfo& info = *testing::UnitTest::GetInstance()->current_test_info();
    record_.name = std::string(info.test_suite_name()) + "." + info.name();
    record_.label = info.name();
    RecordProperty("kind", "integration");
    // Not run: the run still ends by the signal, so it cannot pass.
    if (const int sig = pending_interrupt(); sig != 0) {
        GTEST_SKIP() << interrupted_statement(sig) << " before the case started";
    }
    held_.emplace();
    record_.home = held_->home.path();
}

void auto_pick_integration::seed_live_record(std::string_view tavik_id,
                                             std::string_view session_id) {
    auto_pick::seed_live_record(held_->home.directory(), held_->home.path(), tavik_id, session_id);
    record_.records.push_back({std::string(tavik_id), std::string(session_id)});
}

void auto_pick_integration::run(std::string_view payload, const CaseEnvironment& environment,
                                SourceLine where) {
    ToolCommand command = tool_command(held_->home.path(), where);
    for (const auto& [name, value] : environment) set_env(command, name, value);
    set_payload(command, std::string(payload));
    const RunOptions options = run_options_now();
    // Noted before it starts, so that a tool that cannot start still shows them.
    record_.command = command;
    record_.launcher = options.launcher;
    RunOutcome outcome =
        run_tool(command, options,
                 [this](const std::string& stopped_by, const std::optional<std::string>& exited) {
                     note(still_running_words(stopped_by, exited));
                 });
    if (RunResult* result = std::get_if<RunResult>(&outcome)) {
        record_.status = result->status;
        record_.stdout_bytes = result->out.size();
        record_.stderr_bytes = result->err.size();
        if (keeping_failed_homes()) {
            record_.stdout_text = result->out;
            record_.stderr_text = result->err;
        }
        result_ = std::move(*result);
        return;
    }
    if (const RunCutShort* cut = std::get_if<RunCutShort>(&outcome);
        cut && keeping_failed_homes()) {
        record_.stdout_text = cut->out;
        record_.stderr_text = cut->err;
    }
    fail(failure_words(outcome, options), where);
}

void auto_pick_integration::fail(std::string_view message, SourceLine where) const {
    auto_pick::fail(std::string(message) + tool_inputs(record_), where);
}

void auto_pick_integration::expect_absent(const Stream& stream, std::string_view needle,
                                          std::string_view statement, SourceLine where) {
    if (contains(stream.bytes, needle)) {
        fail(joined({statement, "; got ", stream.label, ":\n", stream}) +
                 (stream.label == "stderr" ? stderr_hint(stream.bytes, needle) : ""),
             where);
    }
    if (needle == AUTO_PICK_TAG && holds_escaped_tag(stream.bytes)) {
        // Said once the check has passed, whatever the checks after it find.
        note(
            "standard output holds the tag JSON-escaped (\\u003czqt-live-auto-pick\\u003e): the "
            "contract's check passes it, but a JSON reader decodes it to <zqt-live-auto-pick>");
    }
}

void auto_pick_integration::note(const std::string& text) {
    std::printf("auto_pick_integration: note: %s\n",
                reported_text(text, stdout_is_terminal()).c_str());
    (void)std::fflush(stdout);
    record_.notes.push_back(text);
}

void auto_pick_integration::release_home() {
    ScratchHome& home = held_->home;
    try {
        if (HasFailure() && keeping_failed_homes()) {
            const std::filesystem::path kept = home.kept_path(record_.label);
            if (std::optional<std::string> script = rerun_script(record_, kept)) {
                record_.kept_home =
                    home.keep({record_.label,
                               kept,
                               {KeptFile{kRerunScriptName, std::move(*script)},
                                KeptFile{kKeptStdoutName, std::move(record_.stdout_text), false},
                                KeptFile{kKeptStderrName, std::move(record_.stderr_text), false}}});
            }
        }
        if (std::optional<std::string> left = home.remove()) note(*left);
    } catch (...) {
        // Without memory for the script or the note, the home's own release removes it.
    }
}

void auto_pick_integration::TearDown() {
    if (IsSkipped()) return;  // not started: nothing held, nothing to report
    result_.reset();
    std::error_code unrestored;
    if (held_) {
        unrestored = held_->home_override.restore();
        release_home();
        if (HasFailure() || unrestored) abandon_environment_lock();
        held_.reset();  // the lock, last
    }
    for (const auto& [name, value] : report_properties(record_)) {
        RecordProperty(name, reported_text(value, false));
    }
    if (record_.kept_home) {
        // Beside the failure: where the home was kept, and the script in it that runs the tool
        // again as the case did.
        const std::string script = path_text(*record_.kept_home / kRerunScriptName);
        std::printf("auto_pick_integration: home kept; rerun the tool by hand: %s\n",
                    reported_text(script, stdout_is_terminal()).c_str());
        (void)std::fflush(stdout);
        RecordProperty("rerun_script", reported_text(script, false));
    }
    // Interrupted outside the tool's run: still reported as interrupted.
    const int interrupted = HasFailure() ? 0 : pending_interrupt();
    // A pass whose tool failed (exited non-zero, killed by a signal, ended by an exception): the
    // silent cases pass whatever the exit status, so a crash or an error would otherwise go
    // unseen.
    if (!HasFailure() && interrupted == 0 && !unrestored && record_.status &&
        !record_.status->success()) {
        note(std::string("the case passed, but tavik plugin-session-start ") +
             (record_.status->exited() ? "exited non-zero: " : "did not exit by itself: ") +
             record_.status->describe());
    }
    std::string notes;
    for (const std::string& text : record_.notes) notes.append(notes.empty() ? "" : "\n") += text;
    if (!notes.empty()) RecordProperty("note", reported_text(notes, false));
    if (unrestored) {
        auto_pick::fail(std::string("cannot restore ") + kHomeVariable + ": " +
                        unrestored.message());
    }
    if (interrupted != 0) auto_pick::fail(interrupted_statement(interrupted));
}

}  // namespace auto_pick
