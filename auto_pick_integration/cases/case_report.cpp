#include "case_report.hpp"

#include "live_record.hpp"
#include "path_text.hpp"

namespace auto_pick {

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

}  // namespace auto_pick
