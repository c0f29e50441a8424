#include "run_settings.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "process_environment.hpp"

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

}  // namespace auto_pick
