#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tool_command.hpp"
#include "tool_run.hpp"

// What a case gave the tool and what came back, recorded as named properties beside the case's
// outcome in the harness's machine-readable report (never on the console). The harness installs
// the recorder; without one, as when the project's own tests run a case directly, nothing is
// recorded.
using PropertyRecorder = void (*)(const std::string& name, const std::string& value);
void set_property_recorder(PropertyRecorder recorder) noexcept;

// Each also notes what it records for a rerun script (see rerun_script.hpp).

// "scratch_home": the path.
void record_scratch_home(const std::filesystem::path& home);
// Before the run, so a tool that cannot start still shows them: "tool" (its path),
// "command_line" (launcher included), "environment" (the changes in order) and "payload".
void record_command(const ToolCommand& command, const std::vector<std::string>& launcher);
inline constexpr const char* kExitStatusProperty = "exit_status";

// After the run: "exit_status" ("exit code N", "killed by signal N (SIGNAME)"), "stdout_bytes"
// and "stderr_bytes".
void record_result(const RunResult& result);

// `word` as one POSIX shell word: as it is when nothing in it is special, else single-quoted. A
// word holding '=' is quoted: as a command's first word it would read as an assignment.
[[nodiscard]] std::string shell_quote(std::string_view word);
// The command the tool is started with, `launcher` first, as shell words joined by spaces.
[[nodiscard]] std::string command_line(const ToolCommand& command,
                                       const std::vector<std::string>& launcher);
// One line per change, in order, as shell commands: "export NAME=value" or "unset NAME".
[[nodiscard]] std::string environment_changes(const std::vector<EnvChange>& changes);
