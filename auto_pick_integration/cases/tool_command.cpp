#include "tool_command.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "case_failure.hpp"
#include "hook_contract.hpp"
#include "interruption.hpp"
#include "path_text.hpp"
#include "platform_features.hpp"
#include "process_environment.hpp"
#include "utf8.hpp"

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

constexpr const char* kNotSeconds = "not a number of seconds above 0 (and at most a year)";
constexpr const char* kNotBytes = "not a number of bytes above 0";

bool all_digits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// A plain decimal number of seconds ("30", "0.25"): no sign, exponent, spaces or unit, above 0
// and at most a year (beyond that the clock's arithmetic would overflow).
std::optional<double> parse_seconds(const std::string& text) {
    const std::size_t point = text.find('.');
    if (!all_digits(std::string_view(text).substr(0, point)) ||
        (point != std::string::npos && !all_digits(std::string_view(text).substr(point + 1)))) {
        return std::nullopt;
    }
    constexpr double kMostSeconds = 366.0 * 24 * 3600;
    const double seconds = std::strtod(text.c_str(), nullptr);
    if (!(seconds > 0) || seconds > kMostSeconds) return std::nullopt;
    return seconds;
}

// A plain whole number of bytes above 0.
std::optional<unsigned long long> parse_bytes(const std::string& text) {
    if (!all_digits(text)) return std::nullopt;
    errno = 0;
    const unsigned long long bytes = std::strtoull(text.c_str(), nullptr, 10);
    if (errno != 0 || bytes == 0) return std::nullopt;
    return bytes;
}

// The deadline's variable and value: the caller's, else the build's; none when both are unset
// (an empty value counts as unset).
std::optional<std::pair<const char*, std::string>> deadline_setting() {
    for (const char* name : {kRunTimeoutVariable, kBuildRunTimeoutVariable}) {
        std::string text = environment_variable(name).value_or("");
        if (!text.empty()) return std::pair{name, std::move(text)};
    }
    return std::nullopt;
}

// "VAR=value: complaint".
std::string wrong(const char* variable, const std::string& value, const char* complaint) {
    return std::string(variable) + "=" + value + ": " + complaint;
}

constexpr const char* kFailedToRun = "failed to run tavik plugin-session-start: ";

// Both streams, as a message shows them.
std::string evidence(const std::string& out, const std::string& err) {
    std::string text = "; got stdout:\n";
    append_shown(text, out, kKeptStdoutName);
    text += "\nstderr:\n";
    append_shown(text, err, kKeptStderrName);
    return text;
}

// Where `bytes` may be cut at `at` for a message: moved back to the start of a character, so that
// a whole character is not shown as U+FFFD for being cut.
std::size_t character_start(std::string_view bytes, std::size_t at) {
    for (int back = 0; back < 3 && at > 0 && (static_cast<unsigned char>(bytes[at]) & 0xC0) == 0x80;
         ++back) {
        --at;
    }
    return at;
}

std::string cut_short(const RunCutShort& cut, const RunOptions& options) {
    std::string statement;
    switch (cut.why) {
        case RunCutShort::Why::interrupted: statement = interrupted_statement(cut.signal); break;
        case RunCutShort::Why::timed_out:
            statement = "tavik plugin-session-start did not finish within " +
                        options.deadline_as_given + " s (" +
                        (std::string_view(options.deadline_from) == kRunTimeoutVariable
                             ? std::string(kRunTimeoutVariable)
                             : std::string("the build's default under CTest; ") +
                                   kRunTimeoutVariable + " sets another") +
                        ")";
            if (!cut.stop_signal.empty()) {
                statement += ": it was stopped by " + cut.stop_signal;
            } else if (cut.exited) {
                statement += ": it exited (" + *cut.exited +
                             "), but a process it started still holds its outputs";
            }
            break;
    }
    return statement + evidence(cut.out, cut.err);
}

// Why `program` could not start, when exec's error names something else than the file itself:
// a missing #! interpreter gives ENOENT for a file that exists, and a file in no format the
// system runs gives ENOEXEC; or what to do, for a file without the execute bit (EACCES). Empty
// otherwise.
std::string why_not_started(const std::string& program, const std::error_code& error) {
    std::error_code status_error;
    if (error == std::error_code(EACCES, std::generic_category())) {
        const auto status = std::filesystem::status(text_path(program), status_error);
        constexpr auto kExec = std::filesystem::perms::owner_exec |
                               std::filesystem::perms::group_exec |
                               std::filesystem::perms::others_exec;
        if (std::filesystem::is_regular_file(status) &&
            (status.permissions() & kExec) == std::filesystem::perms::none) {
            return "\nhint: it is not executable: chmod +x " + program;
        }
        return {};
    }
    const bool missing = error == std::error_code(ENOENT, std::generic_category());
    const bool no_format = error == std::error_code(ENOEXEC, std::generic_category());
    if ((!missing && !no_format) ||
        !std::filesystem::is_regular_file(text_path(program), status_error)) {
        return {};
    }
    std::string line;
    std::ifstream file(text_path(program), std::ios::binary);
    std::getline(file, line);
    if (line.rfind("#!", 0) != 0) return no_format ? " (a script needs a #! line)" : "";
    const std::size_t start = line.find_first_not_of(" \t", 2);
    if (!missing || start == std::string::npos) return {};
    const std::string interpreter = line.substr(start, line.find_first_of(" \t\r", start) - start);
    if (std::filesystem::exists(text_path(interpreter), status_error)) return {};
    return " (its interpreter " + interpreter + " does not exist)";
}

std::string run_failed(const RunError& error, const RunOptions& options) {
    switch (error.kind) {
        case RunError::Kind::not_started:
            return kFailedToRun + ("cannot start " + error.what) + ": " + error.reason +
                   why_not_started(error.what, error.error);
        case RunError::Kind::failed: return kFailedToRun + error.what + ": " + error.reason;
        case RunError::Kind::past_capture_limit: break;
    }
    return kFailedToRun + error.what + " went past the capture limit of " +
           std::to_string(options.capture_limit) + " bytes (" + kCaptureLimitVariable + ")";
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

std::vector<std::string> launcher_prefix(const char* value) {
    std::vector<std::string> parts;
    if (value == nullptr) return parts;
    std::string_view rest = value;
    while (!rest.empty()) {
        const std::size_t space = rest.find(' ');
        if (space != 0) parts.emplace_back(rest.substr(0, space));
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
    }
    return parts;
}

std::variant<RunOptions, std::string> run_options_from_environment() {
    RunOptions options;
    const std::optional<std::string> runner = environment_variable(kRunnerVariable);
    options.launcher = launcher_prefix(runner ? runner->c_str() : nullptr);
    if (auto setting = deadline_setting()) {
        options.deadline = parse_seconds(setting->second);
        if (!options.deadline) return wrong(setting->first, setting->second, kNotSeconds);
        options.deadline_as_given = std::move(setting->second);
        options.deadline_from = setting->first;
    }
    if (const std::string limit = environment_variable(kCaptureLimitVariable).value_or("");
        !limit.empty()) {
        const std::optional<unsigned long long> bytes = parse_bytes(limit);
        if (!bytes) return wrong(kCaptureLimitVariable, limit, kNotBytes);
        options.capture_limit =
            static_cast<std::size_t>(std::min<unsigned long long>(*bytes, SIZE_MAX));
    }
    return options;
}

void append_shown(std::string& message, std::string_view bytes, std::string_view file) {
    if (bytes.size() <= kShownWhole) {
        utf8::append_repaired(message, bytes);
        return;
    }
    const std::size_t head = character_start(bytes, kShownEnd);
    const std::size_t tail = character_start(bytes, bytes.size() - kShownEnd);
    utf8::append_repaired(message, bytes.substr(0, head));
    message += "\n[... " + std::to_string(tail - head) + " bytes not shown";
    if (keeping_failed_homes()) {
        message += "; the kept home holds all " + std::to_string(bytes.size()) + " in its file " +
                   std::string(file);
    } else {
        message += std::string("; ") + kKeepFailedHomesVariable + "=1 keeps them all";
    }
    message += " ...]\n";
    utf8::append_repaired(message, bytes.substr(tail));
}

bool keeping_failed_homes() {
    const std::optional<std::string> value = environment_variable(kKeepFailedHomesVariable);
    return value && !value->empty() && *value != "0";
}

std::string failure_words(const RunOutcome& outcome, const RunOptions& options) {
    if (const RunCutShort* cut = std::get_if<RunCutShort>(&outcome))
        return cut_short(*cut, options);
    if (const RunError* error = std::get_if<RunError>(&outcome)) return run_failed(*error, options);
    return {};
}

std::string still_running_words(const std::string& stopped_by,
                                const std::optional<std::string>& exited) {
    const std::string after = " after " + std::to_string(kStillRunningAfter.count()) + " s";
    const std::string state =
        exited
            ? "exited (" + *exited + "), but a process it started still holds its outputs" + after
            : "is still running" + after +
                  (stopped_by.empty() ? "" : " (stopped by " + stopped_by + ")");
    return "tavik plugin-session-start " + state + "; " + kRunTimeoutVariable +
           "=<seconds> sets a deadline for each run";
}

RunOptions run_options_now() {
    std::variant<RunOptions, std::string> options = run_options_from_environment();
    if (const std::string* wrong = std::get_if<std::string>(&options)) {
        fail(kFailedToRun + *wrong);
    }
    return std::get<RunOptions>(std::move(options));
}

std::optional<std::string_view> first_auto_pick_candidate(std::string_view text) {
    while (!text.empty()) {
        const std::size_t feed = text.find('\n');
        std::string_view line = text.substr(0, feed);
        if (feed == std::string_view::npos) {
            text = {};
        } else {
            text.remove_prefix(feed + 1);
            if (line.ends_with('\r')) line.remove_suffix(1);
        }
        if (line.find("hookSpecificOutput") != std::string_view::npos &&
            line.find("zqt-live-auto-pick") != std::string_view::npos) {
            return line;
        }
    }
    return std::nullopt;
}

}  // namespace auto_pick
