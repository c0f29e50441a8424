#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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
    // The case's scratch home, which the tool is given and everything it starts carries; empty
    // for a command of no case.
    std::filesystem::path home;
};

// Where the caller names the tool; wins over everything else.
inline constexpr const char* kTavikBinVariable = "TAVIK_BIN";
// Where the build's own test drivers (make run, CTest) hand over the tool the build chose.
inline constexpr const char* kBuildTavikVariable = "AUTO_PICK_BUILD_TAVIK";

// A location of the tool given at run time, and the variable it was read from.
struct GivenLocation {
    std::string path;
    const char* variable;

    // By the variable's name, not its address: a literal need not have one address everywhere.
    bool operator==(const GivenLocation& other) const {
        return path == other.path && std::string_view(variable) == other.variable;
    }
};

// The tool's location given at run time: TAVIK_BIN, else the build's choice. TAVIK_BIN set but
// empty is given as it is (an empty path), so that the case fails instead of testing another
// tool; an empty build's choice counts as unset. Nothing when neither is given.
[[nodiscard]] std::optional<GivenLocation> given_tavik_location();

// Where the tool under test was chosen, in words: "TAVIK_BIN", "the build's choice,
// AUTO_PICK_BUILD_TAVIK" or "beside the program" (with no location given).
[[nodiscard]] std::string location_source(const std::optional<GivenLocation>& given);

// Finds the tool: `given` when set, otherwise `tavik` (with the platform's executable suffix)
// beside the running program (asked for only then), or beside its folder when that folder is
// named `deps`. Fails the case when there is no candidate, the given location is empty, or the
// candidate is not a regular file; the message says where the candidate came from and, for a
// relative one, the directory it was read against.
[[nodiscard]] std::filesystem::path locate_tavik(
    const std::optional<GivenLocation>& given,
    const std::function<std::filesystem::path()>& running_program);

// Locates the tool for this process and returns the command with the baseline environment:
// the home under ZQT_HOME, HOME and USERPROFILE, and the variables that must not leak in from
// the caller removed.
[[nodiscard]] ToolCommand tool_command(const std::filesystem::path& home);

void set_env(ToolCommand& command, std::string name, std::string value);
void set_payload(ToolCommand& command, std::string bytes);

// `base` (NAME=value entries) with `changes` applied, names matched the platform's way.
[[nodiscard]] std::vector<std::string> child_environment(std::vector<std::string> base,
                                                         const std::vector<EnvChange>& changes);
