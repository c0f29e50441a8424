#include "case_fixture.hpp"
#include "console_notes.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <variant>

#include "path_text.hpp"
#include "process_environment.hpp"
#include "tool_command.hpp"

namespace auto_pick {

namespace {

constexpr const char* kPrefix = "auto_pick_integration: ";

}  // namespace

std::string tool_under_test() {
    const std::optional<GivenLocation> given = given_tavik_location();
    const std::variant<std::filesystem::path, std::string> tool =
        locate_tavik(given, running_program);
    if (const std::string* error = std::get_if<std::string>(&tool)) {
        return "no tavik to test: " + *error;
    }
    return "tavik under test: " + path_text(std::get<std::filesystem::path>(tool)) + " (from " +
           location_source(given) + ")";
}

void announce_run(const IgnoredSettings& ignored) {
    std::printf("%s%s\n", kPrefix, tool_under_test().c_str());
    // A launcher variable that is set but empty counts as no launcher.
    if (const std::optional<std::string> launcher = environment_variable(kRunnerVariable);
        launcher && !launcher->empty()) {
        std::printf("%sstarted through: %s (from %s)\n", kPrefix, launcher->c_str(),
                    kRunnerVariable);
    }
    if (keeping_failed_homes()) {
#ifdef _WIN32
        std::printf("%s%s is set, but homes are not kept on Windows\n", kPrefix,
                    kKeepFailedHomesVariable);
#else
        std::printf(
            "%sfailing cases keep their homes, each with a script that reruns the tool "
            "(%s)\n",
            kPrefix, kKeepFailedHomesVariable);
#endif
    }
    if (!ignored.selection.empty()) {
        std::string names;
        // The separator goes before each name but the first: "GTEST_FILTER, GTEST_REPEAT".
        for (const std::string& name : ignored.selection)
            names.append(names.empty() ? "" : ", ").append(name);
        std::printf(
            "%signored from the environment: %s (cases are selected on the command line "
            "only, e.g. --gtest_filter=...)\n",
            kPrefix, names.c_str());
    }
    if (ignored.streaming) {
        std::printf(
            "%signored from the environment: GTEST_STREAM_RESULT_TO (results are not streamed; "
            "the reports carry them)\n",
            kPrefix);
    }
    (void)std::fflush(stdout);
}

}  // namespace auto_pick
