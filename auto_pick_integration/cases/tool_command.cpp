#include "tool_command.hpp"

#include <system_error>

#include "case_failure.hpp"
#include "hook_contract.hpp"
#include "path_text.hpp"
#include "platform_features.hpp"
#include "process_environment.hpp"

namespace auto_pick {

namespace {

// A file of `type` that is no regular file, in words; empty for one the system does not name.
std::string kind_of(std::filesystem::file_type type) {
    switch (type) {
        case std::filesystem::file_type::not_found: return "nothing there";
        case std::filesystem::file_type::directory: return "a directory";
        case std::filesystem::file_type::fifo: return "a named pipe";
        case std::filesystem::file_type::socket: return "a socket";
        case std::filesystem::file_type::block: return "a block device";
        case std::filesystem::file_type::character: return "a character device";
        default: return {};
    }
}

// What stands at `path`, which is no regular file: " (a directory)", " (nothing there)", " (a
// symbolic link to T, which leads nowhere)"; empty when the system does not say.
std::string found_at(const std::filesystem::path& path) {
    std::error_code error;
    const std::filesystem::file_status itself = std::filesystem::symlink_status(path, error);
    std::string found = kind_of(itself.type());
    if (std::filesystem::is_symlink(itself)) {
        std::error_code unread;
        const std::filesystem::path target = std::filesystem::read_symlink(path, unread);
        std::string leads_to = kind_of(std::filesystem::status(path, error).type());
        if (leads_to == kind_of(std::filesystem::file_type::not_found))
            leads_to = "which leads nowhere";
        found = "a symbolic link" + (unread ? "" : " to " + path_text(target)) +
                (leads_to.empty() ? "" : ", " + leads_to);
    }
    return found.empty() ? "" : " (" + found + ")";
}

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

std::variant<std::filesystem::path, std::string> locate_tavik(
    const std::optional<GivenLocation>& given,
    const std::function<std::filesystem::path()>& running_program) {
    std::filesystem::path candidate;
    std::error_code error;
    if (given) {
        if (given->path.empty()) {
            return std::string("tavik binary must be built: ") + given->variable +
                   " is set but empty; name the tavik to test there, or unset it for the build's "
                   "choice";
        }
        candidate = text_path(given->path);
    } else {
        const std::filesystem::path program = running_program();
        if (program.empty()) {
            return std::string("tavik executable not found: ") + kTavikBinVariable +
                   " is not set, and the system does not say where this program is";
        }
        std::filesystem::path dir = program.parent_path();
        if (dir.filename() == "deps") dir = dir.parent_path();
        candidate = dir / ("tavik" AUTO_PICK_EXECUTABLE_SUFFIX);
        if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, error))) {
            // A lone program: copied elsewhere, or built for another tool.
            return std::string("tavik executable not found: ") + kTavikBinVariable +
                   " is not set and nothing exists at " + path_text(candidate) +
                   "; name the tavik to test in " + kTavikBinVariable +
                   ", or run the cases through make run or CTest, which pass the build's choice";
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
        return "tavik binary must be built: " + path_text(candidate) + reason + origin + ")" +
               found_at(candidate);
    }
    // Run by its full path, as announced: a bare name is never looked up on the PATH.
    std::filesystem::path absolute = std::filesystem::absolute(candidate, error);
    return error ? candidate : absolute;
}

ToolCommand tool_command(const std::filesystem::path& home, SourceLine where) {
    std::variant<std::filesystem::path, std::string> located =
        locate_tavik(given_tavik_location(), running_program);
    if (const std::string* error = std::get_if<std::string>(&located)) fail(*error, where);
    ToolCommand command;
    command.executable = std::get<std::filesystem::path>(std::move(located));
    command.arguments = {"plugin-session-start"};
    for (const char* name : kBaselineHomeNames)
        command.environment.push_back({name, path_text(home)});
    for (const char* name : kBaselineRemoved) command.environment.push_back({name, {}});
    return command;
}

}  // namespace auto_pick
