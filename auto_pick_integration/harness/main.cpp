#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "case_registry.hpp"
#include "case_selection.hpp"
#include "cases.hpp"
#include "console_notes.hpp"
#include "failure_report.hpp"
#include "interruption.hpp"
#include "odd_starts.hpp"
#include "program_help.hpp"
#include "report_files.hpp"
#include "run_settings.hpp"

using namespace auto_pick;

namespace {

// Reads the settings of the run once, before any case; what is wrong with them, said once, or
// empty when nothing is.
std::string read_settings(const IgnoredSettings& ignored) {
    std::variant<RunOptions, std::string> options = run_options_from_environment();
    if (std::string* wrong = std::get_if<std::string>(&options)) return std::move(*wrong);
    std::get<RunOptions>(options).given_back = ignored.sharding;
    set_case_run_options(std::get<RunOptions>(std::move(options)));
    return {};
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
    reports.report_no_listing();
    reports.take_report_writer();
    if (const std::optional<int> status = check_arguments(argc, argv)) return *status;
    if (refuse_repeats()) return 2;
    // A listing runs nothing: CTest still finds each case, which then fails with the error.
    if (const std::string error = GTEST_FLAG_GET(list_tests) ? "" : read_settings(ignored);
        !error.empty()) {
        (void)std::fprintf(stderr, "auto_pick_integration: %s\n", error.c_str());
        return 2;
    }
    register_cases();
    // A listing is read by CTest's test discovery: nothing of ours may be in it.
    if (!GTEST_FLAG_GET(list_tests)) announce_run(ignored);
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
