/*
 * Prints the lines about the run as a whole and notes on passed cases whose tool ended abnormally,
 * under a common prefix on standard output. announce_run puts together the tool, the launcher, the
 * keeping of homes and the ignored settings, and flushes once at the end. install_crash_note adds
 * a listener that reads each ended test's recorded properties, so it depends on the case having
 * recorded the tool's exit status while it ran.
 */
#include "console_notes.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "case_failure.hpp"
#include "case_report.hpp"
#include "path_text.hpp"
#include "process_environment.hpp"
#include "rerun_script.hpp"
#include "running_program.hpp"
#include "tool_command.hpp"
#include "tool_run.hpp"

namespace {

constexpr const char* kPrefix = "auto_pick_integration: ";
constexpr const char* kNoteProperty = "note";

class CrashNote : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo& info) override {
        const testing::TestResult& result = *info.result();
        // Failed and skipped cases are left out: their own result lines already draw attention.
        if (!result.Passed()) return;
        for (int i = 0; i < result.test_property_count(); ++i) {
            const testing::TestProperty& property = result.GetTestProperty(i);
            // A case that recorded no exit status runs through the loop without a match and gets
            // no note.
            if (std::string_view(property.key()) != kExitStatusProperty) continue;
            const std::string_view status = property.value();
            // "exit code 3" is as quiet as "exit code 0": the number does not matter, only that
            // the tool ended by exiting.
            if (status.starts_with("exit code")) return;
            const std::string note =
                std::string(
                    "the case passed, but tavik plugin-session-start did not exit by "
                    "itself: ") +
                property.value();
            std::printf("%snote: %s\n", kPrefix, note.c_str());
            (void)std::fflush(stdout);
            // Also in the report, where CI shows properties beside a pass but has no reason to
            // look at an exit status.
            testing::Test::RecordProperty(kNoteProperty, note);
            // RecordProperty adds to the very list this loop walks and may move its elements,
            // leaving `property` dangling, so the walk must end here.
            return;
        }
    }
};

}  // namespace

std::string tool_under_test() {
    const std::optional<GivenLocation> given = given_tavik_location();
    try {
        const std::filesystem::path tool = locate_tavik(given, running_program);
        std::error_code error;
        // The error code keeps a failure here from throwing; the path is then shown as it was
        // found.
        const std::filesystem::path absolute = std::filesystem::absolute(tool, error);
        return "tavik under test: " + path_text(error ? tool : absolute) + " (from " +
               location_source(given) + ")";
    } catch (const CaseFailure& failure) {
        // A tool that cannot be located becomes a line of text here, so the announcement itself
        // does not end the run. Exceptions of other types still pass through.
        return std::string("no tavik to test: ") + failure.what();
    }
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

void install_crash_note() {
    // Append takes ownership: GoogleTest deletes the listener, so nothing here may.
    testing::UnitTest::GetInstance()->listeners().Append(new CrashNote);
}
