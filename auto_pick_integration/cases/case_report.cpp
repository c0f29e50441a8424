#include "case_report.hpp"

#include <string>
#include <utility>
#include <vector>

#include "live_record.hpp"
#include "path_text.hpp"
#include "process_environment.hpp"
#include "scratch_home.hpp"

namespace auto_pick {

namespace {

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
        if (change.value) {
            // Only the value is quoted; the name goes in as it stands. An empty value gives export
            // NAME='', which sets the variable, unlike the unset line below.
            lines.append("export ")
                .append(change.name)
                .append("=")
                .append(shell_quote(*change.value));
        } else {
            lines.append("unset ").append(change.name);
        }
    }
    return lines;
}

bool keeping_failed_homes() {
    const std::optional<std::string> value = environment_variable(kKeepFailedHomesVariable);
    return value && !value->empty() && *value != "0";
}

std::optional<std::string> rerun_script(const CaseRecord& record,
                                        const std::filesystem::path& kept) {
    if (!record.command) return std::nullopt;
    const ToolCommand& command = *record.command;
    std::string script = "#!/bin/sh\n";
    script.append("# Runs tavik plugin-session-start again as the case\n#   ")
        .append(record.name)
        .append(
            "\n# ran it when it failed: in this home, through the same launcher, with the same\n"
            "# arguments, environment\n"
            "# changes and payload on standard input. Its live record names this shell, the\n"
            "# tool's parent, as the case's named the test program. It runs only in its own kept\n"
            "# home, and changes nothing elsewhere.\n");
    script.append("home=").append(shell_quote(path_text(kept))).append("\n");
    script
        .append(
            "here=$(CDPATH= cd -P -- \"$(dirname -- \"$0\")\" && pwd)\n"
            "if [ \"$(CDPATH= cd -P -- \"$home\" 2>/dev/null && pwd)\" != \"$here\" ] ||\n"
            "   [ ! -f \"$home/")
        .append(kKeptMarkName)
        .append("\" ] || [ ! -O \"$home/")
        .append(kKeptMarkName)
        .append(
            "\" ]; then\n"
            "    echo \"rerun.sh belongs in $home, a kept home of auto_pick_integration; it "
            "changes "
            "nothing elsewhere\" >&2\n"
            "    exit 2\n"
            "fi\n");
    // The registry as the case seeded it, made afresh: nothing the tool left there (a link to a
    // file elsewhere, say) is written through.
    if (!record.records.empty()) {
        script.append("rm -rf -- ").append(kHome).append("/tavikery\n");
    }
    for (const SeededRecord& seeded : record.records) {
        const std::string folder =
            std::string(kHome) + "/" + shell_quote("tavikery/" + seeded.tavik_id);
        const std::string info =
            replaced(shell_quote(live_record_info(seeded.tavik_id, seeded.session_id, kPidMark)),
                     std::to_string(kPidMark), R"('"$$"')");
        script.append("mkdir -p ").append(folder).append("\n");
        script.append(": > ").append(folder).append("/ready\n");
        script.append("printf '%s' ")
            .append(info)
            .append(" > ")
            .append(folder)
            .append("/info.json\n");
    }
    const std::string home = record.home.string();
    for (const EnvChange& change : command.environment) {
        if (!change.value) {
            script.append("unset ").append(change.name).append("\n");
            continue;
        }
        script.append("export ").append(change.name).append("=");
        script.append(*change.value == home ? std::string(kHome) : shell_quote(*change.value));
        script.append("\n");
    }
    if (command.payload) {
        script.append("printf '%s' ").append(shell_quote(*command.payload)).append(" | ");
        script.append(absolute_command_line(record)).append("\n");
    } else {
        script.append(absolute_command_line(record)).append(" < /dev/null\n");
    }
    return script;
}

}  // namespace auto_pick
