#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "tool_run.hpp"
#endif

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "case_selection.hpp"
#include "interruption.hpp"
#include "path_text.hpp"
#include "process_environment.hpp"
#include "program_help.hpp"
#include "report_files.hpp"
#include "scratch_home.hpp"
#include "tool_command.hpp"

using namespace auto_pick;

namespace {

constexpr const char* kPrefix = "auto_pick_integration: ";

// Puts right what an odd start leaves the program with, before it opens anything of its own:
// - a standard stream closed at start (descriptor 0, 1 or 2) is opened on the null device, so
//   that no descriptor of the program's own (the interrupt wake-up pipe, a report) lands there
//   and GoogleTest's output goes nowhere rather than into it;
// - under a file-size limit (ulimit -f) a write past it fails with EFBIG ("File too large"),
//   which fails the case and releases as usual, rather than ending the program by SIGXFSZ. The
//   tool still starts with every signal at its default;
// - children inherited through exec are not its tools': only a program started without any is
//   the reaper of its tools' orphans.
// Windows has none of these.
void settle_odd_start() noexcept {
#ifndef _WIN32
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free descriptor is this one, since the ones below it are open.
        const int opened = open("/dev/null", O_RDWR);
        if (opened > 2) (void)close(opened);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    (void)sigaction(SIGXFSZ, &ignore, nullptr);
    adopt_orphans_if_childless();
#endif
}

// Before the first case, beside GoogleTest's own lines: the tool under test (its absolute path
// and where that choice came from, or why there is none), the launcher it is started through,
// if any, and the environment settings the run ignored.
void announce_run(const IgnoredSettings& ignored) {
    const std::optional<GivenLocation> given = given_tavik_location();
    const std::variant<std::filesystem::path, std::string> tool =
        locate_tavik(given, running_program);
    if (const std::string* error = std::get_if<std::string>(&tool)) {
        std::printf("%sno tavik to test: %s\n", kPrefix, error->c_str());
    } else {
        std::printf("%stavik under test: %s (from %s)\n", kPrefix,
                    path_text(std::get<std::filesystem::path>(tool)).c_str(),
                    location_source(given).c_str());
    }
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

// What is wrong with the settings of the run, said once before any case (each run reads them
// again), or empty when nothing is.
std::string wrong_settings() {
    std::variant<RunOptions, std::string> options = run_options_from_environment();
    std::string* wrong = std::get_if<std::string>(&options);
    return wrong != nullptr ? std::move(*wrong) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
    settle_odd_start();  // before the program opens any descriptor of its own
    install_interrupt_handlers();
    if (print_help_if_asked(argc, argv)) return 0;
    // First of all that may end a run: no earlier run's report outlives it, and GoogleTest is
    // told to write its own into a new file.
    ReportFiles reports(argc, argv);
    if (const std::string& wrong = reports.refusal(); !wrong.empty()) {
        (void)std::fprintf(stderr, "auto_pick_integration: %s\n", wrong.c_str());
        return 2;
    }
    const IgnoredSettings ignored = ignore_environment_selection();
    if (refuse_unknown_options(argc, argv) || refuse_result_streaming(argc, argv)) return 2;
    testing::InitGoogleTest(&argc, argv);
    // A failed check ends its case by an exception that GoogleTest must catch.
    GTEST_FLAG_SET(catch_exceptions, true);
    reports.report_no_listing();
    reports.take_report_writer();
    if (const std::optional<int> status = check_arguments(argc, argv)) return *status;
    if (refuse_repeats()) return 2;
    // A listing runs nothing: CTest still finds each case, which then fails with the error.
    if (const std::string error = GTEST_FLAG_GET(list_tests) ? "" : wrong_settings();
        !error.empty()) {
        (void)std::fprintf(stderr, "auto_pick_integration: %s\n", error.c_str());
        return 2;
    }
    give_back_sharding(ignored);
    // A listing is read by CTest's test discovery: nothing of ours may be in it.
    if (!GTEST_FLAG_GET(list_tests)) announce_run(ignored);
    if (!GTEST_FLAG_GET(list_tests)) sweep_abandoned_homes();
    int status = 0;
    {
        // An interrupt ends the run through its cases (the one running winds down, the rest
        // fail at once), so that the report is still written; then the signal ends the program.
        const InterruptDeferral deferral;
        status = RUN_ALL_TESTS();
    }
    close_brief_failure();
    if (const int sig = pending_interrupt(); sig != 0) end_by_signal(sig);
    if (selected_no_case()) {
        reports.report_no_case_selected();
        return 1;
    }
    if (reports.report_not_written()) return 1;
    return status;
}
