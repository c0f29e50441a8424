#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// One change to the environment the tool inherits: set `name` to `value`, or remove `name`
// when `value` is empty.
struct EnvChange {
    std::string name;
    std::optional<std::string> value;
};

// A prepared `tavik plugin-session-start`, owned by one case until it is run.
struct ToolCommand {
    std::filesystem::path executable;
    std::vector<std::string> arguments;
    // Applied in order on top of the test process's environment; the last entry for a name wins.
    std::vector<EnvChange> environment;
    std::optional<std::string> payload;
};

// Names the variable through which the build tells the program where its `tavik` is.
inline constexpr const char* kTavikBinVariable = "TAVIK_BIN";

// Finds the tool: `configured` (the TAVIK_BIN value) when set and not empty, otherwise `tavik`
// beside `program`, or beside its folder when that folder is named `deps`. Fails the case when
// there is no candidate or the candidate is not a regular file.
[[nodiscard]] std::filesystem::path locate_tavik(const char* configured,
                                                 const std::filesystem::path& program);

// Locates the tool for this process and returns the command with the baseline environment:
// the home under ZQT_HOME, HOME and USERPROFILE, and the variables that must not leak in from
// the caller removed.
[[nodiscard]] ToolCommand tool_command(const std::filesystem::path& home);

void set_env(ToolCommand& command, std::string name, std::string value);
void set_payload(ToolCommand& command, std::string bytes);

// `base` (a null-terminated NAME=value array) with `changes` applied, as NAME=value entries.
[[nodiscard]] std::vector<std::string> child_environment(const char* const* base,
                                                         const std::vector<EnvChange>& changes);
