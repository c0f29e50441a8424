#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace auto_pick {

// A command to run: a program, its arguments, the changes to the environment it inherits, and
// the bytes of its standard input.

// One change to the environment the tool inherits: set `name` to `value` (an empty one too), or
// remove `name` when there is no value.
struct EnvChange {
    std::string name;
    std::optional<std::string> value;
};

// A prepared command, owned by its caller until it is run.
struct ToolCommand {
    std::filesystem::path executable;
    std::vector<std::string> arguments;
    // Applied in order on top of the test process's environment; the last entry for a name wins.
    std::vector<EnvChange> environment;
    std::optional<std::string> payload;
};

void set_env(ToolCommand& command, std::string name, std::string value);
void set_payload(ToolCommand& command, std::string bytes);

// `base` (NAME=value entries) with `changes` applied, names matched the platform's way.
[[nodiscard]] std::vector<std::string> child_environment(std::vector<std::string> base,
                                                         const std::vector<EnvChange>& changes);

}  // namespace auto_pick
