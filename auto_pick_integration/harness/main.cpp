#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#endif

#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "interruption.hpp"
#include "path_text.hpp"
#include "process_environment.hpp"
#include "report_files.hpp"
#include "scratch_home.hpp"
#include "tool_command.hpp"

using namespace auto_pick;

namespace {

constexpr const char* kPrefix = "auto_pick_integration: ";

// The program's own help: what it tests, how to name the tool, its variables and exit
// statuses, then the GoogleTest options that apply here. GoogleTest's own help would advertise
// options the program refuses (result streaming, repeats) and environment equivalents it
// ignores, and it says nothing of the tool.
constexpr const char* kHelp =
    "Usage: auto_pick_integration [GoogleTest options below]\n"
    "\n"
    "Holds `tavik plugin-session-start`, the session-start hook of the tavik tool, to its\n"
    "auto-pick contract in four cases, each run in a private scratch home that is removed\n"
    "when the case ends.\n"
    "\n"
    "The tavik under test is named in the environment, never as an argument:\n"
    "  TAVIK_BIN=/path/to/tavik auto_pick_integration\n"
    "Without TAVIK_BIN: the build's choice (make run and CTest hand it over in\n"
    "AUTO_PICK_BUILD_TAVIK), else tavik beside this program. The first line of a run names\n"
    "the tool and where it came from.\n"
    "\n"
    "Environment:\n"
    "  TAVIK_BIN            the tavik to test; wins over the build's choice\n"
    "  TAVIK_RUNNER         a launcher the tool is started through, split at spaces\n"
    "                       (e.g. qemu-aarch64)\n"
    "  TAVIK_RUN_TIMEOUT    seconds each run may take before its tool is ended and the case\n"
    "                       fails (default: no limit; 30 under the build's CTest)\n"
    "  TAVIK_CAPTURE_LIMIT  bytes each output stream may reach before the case fails\n"
    "                       (default: 16777216, 16 MiB)\n"
    "  TAVIK_KEEP_FAILED_HOMES=1\n"
    "                       a failing case keeps its scratch home, with rerun.sh in it that\n"
    "                       runs the tool again as the case did; the failure names it\n"
    "                       (POSIX; by default every home is removed)\n"
    "\n"
    "Exit status:\n"
    "  0  every selected case passed (or --help, --gtest_list_tests)\n"
    "  1  a case failed, the tool could not be found or started, the filter selected no\n"
    "     case, or the report was not written whole\n"
    "  2  a usage error: an argument that is not an option below, a setting above that is\n"
    "     not a number, a report target that is no regular file or cannot be replaced\n"
    "  killed by the signal: interrupted (SIGINT, SIGTERM, SIGHUP, SIGQUIT), after the\n"
    "     report is written\n"
    "\n"
    "GoogleTest options that apply, on the command line only (GTEST_FILTER, GTEST_REPEAT,\n"
    "GTEST_BRIEF and the sharding variables are ignored; results are not streamed and cases\n"
    "are not repeated):\n"
    "  --gtest_list_tests\n"
    "      List the cases instead of running them.\n"
    "  --gtest_filter=POSITIVE_PATTERNS[-NEGATIVE_PATTERNS]\n"
    "      Run only the cases that match ('*' any text, '?' one character, ':' between\n"
    "      patterns), e.g. --gtest_filter='*clean*'.\n"
    "  --gtest_output=(xml|json)[:DIRECTORY_PATH/|:FILE_PATH]\n"
    "      Write a report; each case records there what the tool was given.\n"
    "  --gtest_brief=1\n"
    "      Print only failures.\n"
    "  --gtest_color=(yes|no|auto)\n"
    "      Colour the console; the default is auto.\n"
    "  --gtest_print_time=0\n"
    "      Leave out each case's time.\n"
    "  --gtest_shuffle, --gtest_random_seed=NUMBER\n"
    "      Run the cases in a random order.\n"
    "  --gtest_break_on_failure\n"
    "      Stop in the debugger at the first failure.\n";

// Before InitGoogleTest: whether the command line asks for help (--help, -h or -?), after
// printing it to standard output. The program then ends with status 0, running no case.
bool print_help_if_asked(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument != "--help" && argument != "-h" && argument != "-?") continue;
        (void)std::fputs(kHelp, stdout);
        (void)std::fflush(stdout);
        return true;
    }
    return false;
}

// Which cases a run holds the tool to comes from the command line alone: a GoogleTest setting
// left in the environment (a filter, shards, a repeat count, brief output) would otherwise run
// fewer cases, or none, and still pass, or end a failed run on a line that reads as a pass.

// The settings a run found in the environment and does without.
struct IgnoredSettings {
    std::vector<std::string> selection;  // names of the selection variables that were set
    bool streaming = false;              // GTEST_STREAM_RESULT_TO was set
    // The sharding variables taken out of this process, as they were: the tool still gets them.
    std::vector<EnvChange> sharding;
};

// GoogleTest reads these while it runs, not as flags.
constexpr std::array<const char*, 3> kShardingVariables = {
    "GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE"};

// Taken from the environment as flag defaults when GoogleTest starts.
constexpr std::array<const char*, 4> kSelectionVariables = {
    "GTEST_FILTER", "GTEST_ALSO_RUN_DISABLED_TESTS", "GTEST_REPEAT", "GTEST_BRIEF"};

// Puts the selection GoogleTest took from the environment back to its defaults and removes the
// sharding variables from this process (GoogleTest reads those while it runs). Results are not
// streamed either: the executable is static, where name lookup needs glibc's shared libraries
// at run time, and the reports carry the results. Call before InitGoogleTest.
IgnoredSettings ignore_environment_selection() {
    IgnoredSettings ignored;
    for (const char* name : kSelectionVariables) {
        if (environment_variable(name)) ignored.selection.emplace_back(name);
    }
    ignored.streaming = environment_variable("GTEST_STREAM_RESULT_TO").has_value();
    GTEST_FLAG_SET(stream_result_to, std::string());
    GTEST_FLAG_SET(filter, std::string(1, '*'));  // a literal trips GCC 12's -Wrestrict
    GTEST_FLAG_SET(also_run_disabled_tests, false);
    GTEST_FLAG_SET(repeat, 1);
    GTEST_FLAG_SET(brief, false);
    for (const char* name : kShardingVariables) {
        std::optional<std::string> value = environment_variable(name);
        if (!value) continue;
        ignored.selection.emplace_back(name);
        ignored.sharding.push_back({name, std::move(value)});
        // Should this fail, GoogleTest shards as asked, and a run of no case still fails.
        (void)set_environment_variable(name, std::nullopt);
    }
    return ignored;
}

// Puts the sharding variables of `ignored` back into this process's environment once GoogleTest,
// which reads them when it starts the run, has made its selection: the tool gets them as the
// caller set them, like every other variable.
void give_back_sharding(const IgnoredSettings& ignored) {
    class GiveBack : public testing::EmptyTestEventListener {
      public:
        explicit GiveBack(std::vector<EnvChange> sharding) : sharding_(std::move(sharding)) {}

      private:
        void OnTestIterationStart(const testing::UnitTest& /*unit*/, int /*iteration*/) override {
            for (const EnvChange& change : sharding_) {
                (void)set_environment_variable(change.name.c_str(), change.value);
            }
        }
        std::vector<EnvChange> sharding_;
    };
    if (ignored.sharding.empty()) return;
    testing::UnitTest::GetInstance()->listeners().Append(new GiveBack(ignored.sharding));
}

// Before InitGoogleTest, which would answer an option it does not know with its whole help:
// whether the command line holds such a --gtest_ option, after naming it in one line.
bool refuse_unknown_options(int argc, char** argv) {
    // GoogleTest's own options, which it takes out of argv, each between spaces; an option of
    // no name here (nor one holding a space) brings up its whole help.
    constexpr std::string_view kKnown =
        " also_run_disabled_tests break_on_failure brief catch_exceptions color death_test_style"
        " death_test_use_fork fail_fast filter flagfile install_failure_signal_handler"
        " internal_run_death_test list_tests output print_time print_utf8 random_seed"
        " recreate_environments_when_repeating repeat shuffle stack_trace_depth stream_result_to"
        " throw_on_failure help ";
    for (int i = 1; i < argc; ++i) {
        std::string_view name = argv[i];
        if (!name.starts_with("--gtest_")) continue;
        name.remove_prefix(8);
        name = name.substr(0, name.find('='));
        const bool known = name.find(' ') == std::string_view::npos &&
                           kKnown.find(' ' + std::string(name) + ' ') != std::string_view::npos;
        if (known) continue;
        (void)std::fprintf(stderr,
                           "auto_pick_integration: unknown option %s; --help lists the options\n",
                           argv[i]);
        return true;
    }
    return false;
}

// Before InitGoogleTest, which would connect at once: whether the command line asks to stream
// results, after saying that the program does not.
bool refuse_result_streaming(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (!std::string_view(argv[i]).starts_with("--gtest_stream_result_to=")) continue;
        (void)std::fprintf(stderr,
                           "%s: results are not streamed (--gtest_stream_result_to); the reports "
                           "(--gtest_output) carry them\n",
                           argv[0]);
        return true;
    }
    return false;
}

// After InitGoogleTest, which takes its own options out of argv: anything left is not an
// option of this program (help is answered before). Returns the exit status to end with, 2,
// after a usage message; nothing when the arguments are fine.
std::optional<int> check_arguments(int argc, char** argv) {
    if (argc <= 1) return std::nullopt;
    (void)std::fprintf(stderr,
                       "%s: unexpected argument '%s'\n"
                       "The program takes only GoogleTest's options (--help lists them). Name the "
                       "tavik to test in TAVIK_BIN:\n"
                       "  TAVIK_BIN=/path/to/tavik %s [--gtest_filter=CASES]\n",
                       argv[0], argv[1], argv[0]);
    return 2;
}

// After InitGoogleTest: whether the command line asks for a repeat count other than 1, after
// saying that the program does not repeat. GoogleTest's summary and report show only the last
// round, which would show a pass for a run whose earlier round failed, and none runs no case.
bool refuse_repeats() {
    const int repeat = GTEST_FLAG_GET(repeat);
    if (repeat == 1) return false;
    (void)std::fprintf(stderr,
                       "auto_pick_integration: cases are not repeated (--gtest_repeat=%d): the "
                       "summary and the report would show only the last round; run the program "
                       "again instead\n",
                       repeat);
    return true;
}

// After a run in brief mode (--gtest_brief=1), where GoogleTest's summary names only what
// passed: closes a failed run with the count of its failed cases, so that its last line is
// never a pass.
void close_brief_failure() {
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    if (!GTEST_FLAG_GET(brief) || unit.failed_test_count() == 0) return;
    const int failed = unit.failed_test_count();
    std::printf("[  FAILED  ] %d %s\n", failed, failed == 1 ? "test." : "tests.");
    (void)std::fflush(stdout);
}

// After a run: whether it selected no case at all, in which case it says so, naming the filter
// and listing the cases, so that a selection matching nothing cannot pass.
bool selected_no_case() {
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    if (GTEST_FLAG_GET(list_tests) || unit.test_to_run_count() > 0) return false;
    (void)std::fprintf(stderr,
                       "auto_pick_integration: no case matches --gtest_filter=%s, so nothing was "
                       "tested. The cases are:\n",
                       GTEST_FLAG_GET(filter).c_str());
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
        const testing::TestSuite& suite = *unit.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j) {
            (void)std::fprintf(stderr, "  %s.%s\n", suite.name(), suite.GetTestInfo(j)->name());
        }
    }
    return true;
}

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
