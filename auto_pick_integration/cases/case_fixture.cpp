#include "case_fixture.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "case_failure.hpp"
#include "hook_contract.hpp"
#include "interruption.hpp"
#include "live_record.hpp"
#include "path_text.hpp"
#include "process_environment.hpp"
#include "scratch_home.hpp"
#include "tool_command.hpp"
#include "utf8.hpp"

namespace auto_pick {

namespace {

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

namespace fs = std::filesystem;

// The home as the script names it, once it has checked that it runs there.
constexpr std::string_view kHome = R"("$home")";

// Stands for the live instance's process identifier in a record's text, where the script puts
// its own ($$). No identifier has this many digits, and in the record's strings it is
// quoted and so never stands alone.
constexpr long long kPidMark = 7777777777777777777;

std::string replaced(std::string text, std::string_view what, std::string_view with) {
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
    return text;
}

// The command as the case ran it, made absolute against this process's folder, where the
// script may not run: the tool, and a launcher named with a slash (one without is looked up on
// the PATH).
std::string absolute_command_line(const CaseRecord& record) {
    ToolCommand absolute = *record.command;
    std::error_code error;
    if (fs::path full = fs::absolute(absolute.executable, error); !error) {
        absolute.executable = std::move(full);
    }
    std::vector<std::string> found = record.launcher;
    if (!found.empty() && found.front().find('/') != std::string::npos) {
        if (fs::path full = fs::absolute(text_path(found.front()), error); !error) {
            found.front() = path_text(full);
        }
    }
    return command_line(absolute, found);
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

bool contains(std::string_view text, std::string_view needle) {
    return text.find(needle) != std::string_view::npos;
}

bool holds_escaped_tag(std::string_view bytes) {
    return contains(bytes, R"(\u003czqt-live-auto-pick)") ||
           contains(bytes, R"(\u003Czqt-live-auto-pick)");
}

auto_pick_integration::Held::Held()
    : lock(acquire_environment_lock()),
      home(make_scratch_home()),
      home_override(override_home(home.path())) {}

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
    ToolRun tool(command, options);
    std::optional<RunOutcome> ended;
    if (!options.deadline) {
        ended = tool.wait(ToolRun::Clock::now() + kStillRunningAfter);
        if (!ended) note(still_running_words(tool.stopped_by(), tool.exit_description()));
    }
    RunOutcome outcome = ended ? std::move(*ended) : tool.wait(std::nullopt).value();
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
    }
    // Failed while holding the lock, or while taking what comes after it.
    if (HasFailure() || unrestored) abandon_environment_lock();
    held_.reset();  // the lock, last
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

std::vector<std::pair<std::string, std::string>> report_properties(const CaseRecord& record) {
    std::vector<std::pair<std::string, std::string>> properties;
    if (!record.home.empty()) properties.emplace_back("scratch_home", path_text(record.home));
    if (const auto& command = record.command) {
        properties.emplace_back("tool", path_text(command->executable));
        properties.emplace_back("command_line", command_line(*command, record.launcher));
        properties.emplace_back("environment", environment_changes(command->environment));
        if (command->payload) properties.emplace_back("payload", *command->payload);
    }
    if (record.status) {
        properties.emplace_back("exit_status", record.status->describe());
        properties.emplace_back("stdout_bytes", std::to_string(record.stdout_bytes));
        properties.emplace_back("stderr_bytes", std::to_string(record.stderr_bytes));
    }
    return properties;
}

std::string tool_inputs(const CaseRecord& record) {
    if (!record.command) return {};
    const ToolCommand& command = *record.command;
    std::string inputs = "\n\n";
    inputs.append(kInputsHeading).append("\n  command line: ");
    inputs.append(command_line(command, record.launcher)).append("\n  environment:");
    std::string changes = environment_changes(command.environment);
    for (std::size_t at = changes.find('\n'); at != std::string::npos;
         at = changes.find('\n', at + 1)) {
        changes.insert(at + 1, "    ");
    }
    inputs.append("\n    ").append(changes);
    if (command.payload) inputs.append("\n  payload: ").append(*command.payload);
    for (const SeededRecord& seeded : record.records) {
        const std::filesystem::path folder = record.home / "tavikery" / seeded.tavik_id;
        inputs.append("\n  live record:\n    ").append(path_text(folder / "ready"));
        inputs.append(" (empty)\n    ").append(path_text(folder / "info.json")).append(": ");
        inputs.append(live_record_info(seeded.tavik_id, seeded.session_id, this_process_id()));
    }
    return inputs;
}

std::string shell_quote(std::string_view word) {
    constexpr std::string_view plain =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-+./:,@%";
    if (!word.empty() && word.find_first_not_of(plain) == std::string_view::npos) {
        return std::string(word);
    }
    std::string quoted = "'";
    for (const char c : word) {
        if (c == '\'') {
            quoted += R"('\'')";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

std::string command_line(const ToolCommand& command, const std::vector<std::string>& launcher) {
    std::vector<std::string> words = launcher;
    words.push_back(path_text(command.executable));
    words.insert(words.end(), command.arguments.begin(), command.arguments.end());
    std::string line;
    for (const std::string& word : words) {
        if (!line.empty()) line += ' ';
        line += shell_quote(word);
    }
    return line;
}

std::string environment_changes(const std::vector<EnvChange>& changes) {
    std::string lines;
    for (const EnvChange& change : changes) {
        if (!lines.empty()) lines += '\n';
        lines += change.value ? "export " + change.name + "=" + shell_quote(*change.value)
                              : "unset " + change.name;
    }
    return lines;
}

std::optional<std::string> rerun_script(const CaseRecord& record,
                                        const std::filesystem::path& kept) {
    if (!record.command) return std::nullopt;
    const ToolCommand& command = *record.command;
    const std::string mark = std::string(R"("$home/)") + kKeptMarkName + "\"";
    std::string script =
        "#!/bin/sh\n# Runs tavik plugin-session-start again as the case\n#   " + record.name + R"(
# ran it when it failed: in this home, through the same launcher, with the same arguments,
# environment changes and payload on standard input. Its live record names this shell, the
# tool's parent, as the case's named the test program. It runs only in its own kept home, and
# changes nothing elsewhere.
)";
    script += "home=" + shell_quote(path_text(kept)) + R"SH(
here=$(CDPATH= cd -P -- "$(dirname -- "$0")" && pwd)
if [ "$(CDPATH= cd -P -- "$home" 2>/dev/null && pwd)" != "$here" ] ||
   [ ! -f )SH" +
              mark + " ] || [ ! -O " + mark + R"SH( ]; then
    echo "rerun.sh belongs in $home, a kept home of auto_pick_integration; it changes nothing elsewhere" >&2
    exit 2
fi
)SH";
    // The registry as the case seeded it, made afresh: nothing the tool left there (a link to a
    // file elsewhere, say) is written through.
    if (!record.records.empty()) script += "rm -rf -- " + std::string(kHome) + "/tavikery\n";
    // One line of the script, from its parts.
    const auto line = [&script](std::initializer_list<std::string_view> parts) {
        for (const std::string_view part : parts) script += part;
        script += '\n';
    };
    for (const SeededRecord& seeded : record.records) {
        const std::string folder =
            std::string(kHome) + "/" + shell_quote("tavikery/" + seeded.tavik_id);
        const std::string info =
            replaced(shell_quote(live_record_info(seeded.tavik_id, seeded.session_id, kPidMark)),
                     std::to_string(kPidMark), R"('"$$"')");
        line({"mkdir -p ", folder});
        line({": > ", folder, "/ready"});
        line({"printf '%s' ", info, " > ", folder, "/info.json"});
    }
    const std::string home = record.home.string();
    for (const EnvChange& change : command.environment) {
        if (!change.value) {
            line({"unset ", change.name});
        } else {
            line({"export ", change.name, "=",
                  *change.value == home ? std::string(kHome) : shell_quote(*change.value)});
        }
    }
    if (command.payload) {
        line({"printf '%s' ", shell_quote(*command.payload), " | ", absolute_command_line(record)});
    } else {
        line({absolute_command_line(record), " < /dev/null"});
    }
    return script;
}

}  // namespace auto_pick
