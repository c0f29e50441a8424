#include "case_report.hpp"

#include <atomic>
#include <optional>

#include "path_text.hpp"

#include "rerun_script.hpp"

namespace {

std::atomic<PropertyRecorder> recorder{nullptr};

void record(const std::string& name, const std::string& value) {
    if (const PropertyRecorder to = recorder.load(std::memory_order_relaxed)) to(name, value);
}

}  // namespace

void set_property_recorder(PropertyRecorder to) noexcept {
    recorder.store(to, std::memory_order_relaxed);
}

void record_scratch_home(const std::filesystem::path& home) {
    note_rerun_home(home);
    record("scratch_home", path_text(home));
}

void record_command(const ToolCommand& command, const std::vector<std::string>& launcher) {
    note_rerun_command(command, launcher);
    record("tool", path_text(command.executable));
    record("command_line", command_line(command, launcher));
    record("environment", environment_changes(command.environment));
    if (command.payload) record("payload", *command.payload);
}

void record_result(const RunResult& result) {
    record(kExitStatusProperty, result.status.describe());
    record("stdout_bytes", std::to_string(result.out.size()));
    record("stderr_bytes", std::to_string(result.err.size()));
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
