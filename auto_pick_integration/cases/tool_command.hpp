#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "case_failure.hpp"
#include "command.hpp"

namespace auto_pick {

// The tool under test: where it is found, and `tavik plugin-session-start` with the baseline
// environment of every case.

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
// named `deps`. The tool found, named by its full path; or, when there is no candidate, the given
// location is empty, or the candidate is not a regular file, the case's failure: where the
// candidate came from and, for a relative one, the directory it was read against.
[[nodiscard]] std::variant<std::filesystem::path, std::string> locate_tavik(
    const std::optional<GivenLocation>& given,
    const std::function<std::filesystem::path()>& running_program);

// Locates the tool for this process and returns the command with the baseline environment:
// the home under ZQT_HOME, HOME and USERPROFILE, and the variables that must not leak in from
// the caller removed. A tool that cannot be located fails the case at `where`.
[[nodiscard]] ToolCommand tool_command(const std::filesystem::path& home,
                                       SourceLine where = SourceLine::current());

}  // namespace auto_pick
