#include "tool_command.hpp"

#include <array>
#include <system_error>

#include "case_failure.hpp"
#include "home_override.hpp"
#include "path_text.hpp"
#include "platform_features.hpp"
#include "process_environment.hpp"
#include "running_program.hpp"

namespace {

constexpr std::array<const char*, 3> kHomeNames = {kHomeVariable, "HOME", "USERPROFILE"};

// Variables of the caller's environment that would change what the hook does.
constexpr std::array<const char*, 5> kRemovedFromBaseline = {
    "TAVIK_HANDOFF_CHILD", "ZQT_TRAMPOLINE_GUARD", "TAVIK_ECHO_COMMUNE", "TAVIK_SKIP_RESUME",
    "CLAUDE_CODE_TEAM_NAME"};

}  // namespace

std::optional<GivenLocation> given_tavik_location() {
    if (std::optional<std::string> value = environment_variable(kTavikBinVariable)) {
        return GivenLocation{std::move(*value), kTavikBinVariable};
    }
    if (std::optional<std::string> value = environment_variable(kBuildTavikVariable);
        value && !value->empty()) {
        return GivenLocation{std::move(*value), kBuildTavikVariable};
    }
    return std::nullopt;
}

std::string location_source(const std::optional<GivenLocation>& given) {
    if (!given) return "beside the program";
    if (std::string_view(given->variable) == kBuildTavikVariable) {
        return std::string("the build's choice, ") + kBuildTavikVariable;
    }
    return given->variable;
}

std::filesystem::path locate_tavik(const std::optional<GivenLocation>& given,
                                   const std::function<std::filesystem::path()>& running_program) {
    std::filesystem::path candidate;
    std::error_code error;
    if (given) {
        if (given->path.empty()) {
            fail(std::string("tavik binary must be built: ") + given->variable +
                 " is set but empty; name the tavik to test there, or unset it for the build's "
                 "choice");
        }
        candidate = text_path(given->path);
    } else {
        std::filesystem::path dir = running_program().parent_path();
        if (dir.filename() == "deps") dir = dir.parent_path();
        candidate = dir / ("tavik" AUTO_PICK_EXECUTABLE_SUFFIX);
        if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, error))) {
            // A lone program: copied elsewhere, or built for another tool.
            fail(std::string("tavik executable not found: ") + kTavikBinVariable +
                 " is not set and nothing exists at " + path_text(candidate) +
                 "; name the tavik to test in " + kTavikBinVariable +
                 ", or run the cases through make run or CTest, which pass the build's choice");
        }
    }
    const auto status = std::filesystem::status(candidate, error);
    if (!std::filesystem::is_regular_file(status)) {
        std::string reason = " is not a regular file";
        if (!std::filesystem::exists(status)) {
            // Say why when it is something other than plain absence, e.g. no permission.
            reason = error && error != std::errc::no_such_file_or_directory ? ": " + error.message()
                                                                            : " does not exist";
        }
        // A relative location is read against the working directory, which under CTest is the
        // test's own: name both, so a wrong guess about either shows.
        std::string origin = " (from " + location_source(given);
        if (candidate.is_relative()) {
            const std::filesystem::path cwd = std::filesystem::current_path(error);
            if (!error)
                origin += ", relative to " + path_text(cwd) + ": " + path_text(cwd / candidate);
        }
        fail("tavik binary must be built: " + path_text(candidate) + reason + origin + ")");
    }
    return candidate;
}

ToolCommand tool_command(const std::filesystem::path& home) {
    ToolCommand command;
    command.executable = locate_tavik(given_tavik_location(), running_program);
    command.arguments = {"plugin-session-start"};
    for (const char* name : kHomeNames) command.environment.push_back({name, path_text(home)});
    for (const char* name : kRemovedFromBaseline) command.environment.push_back({name, {}});
    return command;
}
