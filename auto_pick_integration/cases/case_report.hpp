#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tool_command.hpp"
#include "tool_run.hpp"

namespace auto_pick {

// What a case gave the tool and what came back, noted by its fixture as the case goes: the
// case's report properties, its notes and its rerun script are made from it.

// A live record seeded in the home: tavikery/<tavik_id>/, naming the tool's parent.
struct SeededRecord {
    std::string tavik_id;
    std::string session_id;
};

struct CaseRecord {
    std::string name;   // "suite.case", as the harness names the case
    std::string label;  // the case's own name, which a kept home's name carries
    std::filesystem::path home;
    std::vector<SeededRecord> records;
    // Before the run, so that a tool that cannot start still shows them.
    std::optional<ToolCommand> command;
    std::vector<std::string> launcher;
    // After the run.
    std::optional<ExitStatus> status;
    std::size_t stdout_bytes = 0;
    std::size_t stderr_bytes = 0;
    // Both outputs whole, for a failing case's kept home; only while homes are kept.
    std::string stdout_text;
    std::string stderr_text;
    // Where the failing case's home was kept, with its rerun script.
    std::optional<std::filesystem::path> kept_home;
    // What the console noted beside the case: a run still going, a home left behind.
    std::vector<std::string> notes;
};

// The report's properties, in order, each once its part is known: "scratch_home" (the path),
// "tool" (its path), "command_line" (launcher included), "environment" (the changes in order),
// "payload", "exit_status" ("exit code N", "killed by signal N (SIGNAME)"), "stdout_bytes" and
// "stderr_bytes".
[[nodiscard]] std::vector<std::pair<std::string, std::string>> report_properties(
    const CaseRecord& record);

// Follows a failure's message: what the tool was given, its command line, the environment
// changes the case made, the payload, each as the report's properties give it, and the live
// record the case seeded (both files' paths and info.json's text), after a blank line and
// kInputsHeading. Empty before the case had a command.
inline constexpr std::string_view kInputsHeading = "tavik plugin-session-start was given:";
[[nodiscard]] std::string tool_inputs(const CaseRecord& record);

// `word` as one POSIX shell word: as it is when nothing in it is special, else single-quoted. A
// word holding '=' is quoted: as a command's first word it would read as an assignment.
[[nodiscard]] std::string shell_quote(std::string_view word);
// The command the tool is started with, `launcher` first, as shell words joined by spaces.
[[nodiscard]] std::string command_line(const ToolCommand& command,
                                       const std::vector<std::string>& launcher);
// One line per change, in order, as shell commands: "export NAME=value" or "unset NAME".
[[nodiscard]] std::string environment_changes(const std::vector<EnvChange>& changes);

// A POSIX shell script that runs the tool again exactly as a case ran it, left in the failing
// case's kept home so that the failure can be reproduced by hand: the same launcher, arguments
// and environment changes in order, the same payload on standard input, and the case's live
// record in place, naming the script's shell as the live instance, as the case's named the test
// program, the tool's parent then and now.

// Set to anything but empty or "0", failing cases keep their scratch homes, each with the
// script in it.
inline constexpr const char* kKeepFailedHomesVariable = "TAVIK_KEEP_FAILED_HOMES";
inline constexpr const char* kRerunScriptName = "rerun.sh";

// Whether kKeepFailedHomesVariable asks for failing cases' homes to be kept.
[[nodiscard]] bool keeping_failed_homes();

// The script for the case `record` tells of, kept in the home at `kept`, whose absolute path it
// carries: run from anywhere else, or when that path holds no kept home of this program's (by
// its mark and owner), it changes nothing and says where it belongs. Nothing when the case had
// no command yet (it failed before).
[[nodiscard]] std::optional<std::string> rerun_script(const CaseRecord& record,
                                                      const std::filesystem::path& kept);

}  // namespace auto_pick
