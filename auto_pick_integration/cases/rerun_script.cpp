#include "rerun_script.hpp"

#include <string>
#include <utility>
#include <vector>

#include "case_report.hpp"
#include "live_record.hpp"
#include "path_text.hpp"
#include "process_environment.hpp"

namespace {

namespace fs = std::filesystem;

struct SeededRecord {
    std::string tavik_id;
    std::string session_id;
};

struct RerunNote {
    fs::path home;
    std::vector<SeededRecord> records;
    std::optional<std::string> command_line;  // launcher, tool and arguments, as shell words
    std::vector<EnvChange> environment;
    std::optional<std::string> payload;
};

thread_local RerunNote note;

// The home as the script names it: its own folder, wherever the kept home has been moved.
constexpr std::string_view kHome = R"("$home")";

// Stands for the live instance's process identifier in a record's text, where the script puts
// its own ($$). No identifier has this many digits, and in the record's strings it is
// quoted and so never stands alone.
constexpr long long kPidMark = 7777777777777777777;

// The search resumes after the inserted text, so a `with` that contains `what` is not replaced
// again. `what` must not be empty: it would match at every position and the loop would never end.
std::string replaced(std::string text, std::string_view what, std::string_view with) {
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
    return text;
}

}  // namespace

bool keeping_failed_homes() {
    const std::optional<std::string> value = environment_variable(kKeepFailedHomesVariable);
    // Unset, empty and "0" mean no; other values, even "false", mean yes.
    return value && !value->empty() && *value != "0";
}

void note_rerun_home(const fs::path& home) {
    // Resetting the command line matters most: rerun_script returns nothing without one, so a case
    // that fails early cannot pass off the previous case's command as its own.
    note = RerunNote{home, {}, std::nullopt, {}, std::nullopt};
}

void note_rerun_record(std::string_view tavik_id, std::string_view session_id) {
    note.records.push_back({std::string(tavik_id), std::string(session_id)});
}

void note_rerun_command(const ToolCommand& command, const std::vector<std::string>& launcher) {
    ToolCommand absolute = command;
    std::error_code error;
    // Read against this process's folder, where the script may not run.
    if (fs::path full = fs::absolute(command.executable, error); !error) {
        absolute.executable = std::move(full);
    }
    // A relative launcher as the case found it from this process's folder.
    std::vector<std::string> found = launcher;
    if (!found.empty() && found.front().find('/') != std::string::npos) {
        if (fs::path full = fs::absolute(text_path(found.front()), error); !error) {
            found.front() = path_text(full);
        }
    }
    note.command_line = command_line(absolute, found);
    note.environment = command.environment;
    note.payload = command.payload;
}

std::optional<std::string> rerun_script(std::string_view case_name) {
    if (!note.command_line) return std::nullopt;
    std::string script = "#!/bin/sh\n";
    script.append("# Runs tavik plugin-session-start again as the case\n#   ")
        .append(case_name)
        .append(
            "\n# ran it when it failed: in this home, through the same launcher, with the same\n"
            "# arguments, environment\n"
            "# changes and payload on standard input. Its live record names this shell, the\n"
            "# tool's parent, as the case's named the test program.\n"
            "home=$(CDPATH= cd -P -- \"$(dirname -- \"$0\")\" && pwd)\n");
    // The registry as the case seeded it, made afresh: nothing the tool left there (a link to a
    // file elsewhere, say) is written through.
    if (!note.records.empty()) {
        script.append("rm -rf -- ").append(kHome).append("/tavikery\n");
    }
    for (const SeededRecord& record : note.records) {
        const std::string folder =
            std::string(kHome) + "/" + shell_quote("tavikery/" + record.tavik_id);
        const std::string info =
            replaced(shell_quote(live_record_info(record.tavik_id, record.session_id, kPidMark)),
                     std::to_string(kPidMark), R"('"$$"')");
        script.append("mkdir -p ").append(folder).append("\n");
        script.append(": > ").append(folder).append("/ready\n");
        script.append("printf '%s' ")
            .append(info)
            .append(" > ")
            .append(folder)
            .append("/info.json\n");
    }
    const std::string home = note.home.string();
    for (const EnvChange& change : note.environment) {
        if (!change.value) {
            script.append("unset ").append(change.name).append("\n");
            continue;
        }
        script.append("export ").append(change.name).append("=");
        script.append(*change.value == home ? std::string(kHome) : shell_quote(*change.value));
        script.append("\n");
    }
    if (note.payload) {
        script.append("printf '%s' ").append(shell_quote(*note.payload)).append(" | ");
        script.append(*note.command_line).append("\n");
    } else {
        script.append(*note.command_line).append(" < /dev/null\n");
    }
    return script;
}
