#include "case_report.hpp"
#include "tool_outcome.hpp"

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
#include "interruption.hpp"
#include "path_text.hpp"
#include "process_environment.hpp"
#include "utf8.hpp"

namespace auto_pick {

namespace {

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

}  // namespace auto_pick
