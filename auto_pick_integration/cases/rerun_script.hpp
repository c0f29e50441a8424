#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tool_command.hpp"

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

// What the case running on this thread gives the tool, noted as it goes: its home first, which
// starts a new note, then a live record it seeds there, then the command (before the run).
void note_rerun_home(const std::filesystem::path& home);
void note_rerun_record(std::string_view tavik_id, std::string_view session_id);
void note_rerun_command(const ToolCommand& command, const std::vector<std::string>& launcher);

// The script for the case noted last on this thread, run from inside its kept home, which it
// takes for the home wherever it lies; `case_name` is named in its comment. Nothing when the
// case had no command yet (it failed before).
[[nodiscard]] std::optional<std::string> rerun_script(std::string_view case_name);
