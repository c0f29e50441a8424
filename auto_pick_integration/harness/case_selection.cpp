#include "case_selection.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <string_view>

#include "process_environment.hpp"

namespace auto_pick {

namespace {

// GoogleTest reads these while it runs, not as flags.
constexpr std::array<const char*, 3> kShardingVariables = {
    "GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE"};

// Taken from the environment as flag defaults when GoogleTest starts.
constexpr std::array<const char*, 4> kSelectionVariables = {
    "GTEST_FILTER", "GTEST_ALSO_RUN_DISABLED_TESTS", "GTEST_REPEAT", "GTEST_BRIEF"};

}  // namespace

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

std::optional<int> check_arguments(int argc, char** argv) {
    // InitGoogleTest lowers argc as it removes its options, so a count of 1 leaves just the
    // program's name. Of several leftovers, the message names the first.
    if (argc <= 1) return std::nullopt;
    (void)std::fprintf(stderr,
                       "%s: unexpected argument '%s'\n"
                       "The program takes only GoogleTest's options (--help lists them). Name the "
                       "tavik to test in TAVIK_BIN:\n"
                       "  TAVIK_BIN=/path/to/tavik %s [--gtest_filter=CASES]\n",
                       argv[0], argv[1], argv[0]);
    return 2;
}

bool refuse_repeats() {
    const int repeat = GTEST_FLAG_GET(repeat);
    // This turns down 0, which would run nothing, and negative counts, which GoogleTest repeats
    // forever, as well as 2 and up.
    if (repeat == 1) return false;
    (void)std::fprintf(stderr,
                       "auto_pick_integration: cases are not repeated (--gtest_repeat=%d): the "
                       "summary and the report would show only the last round; run the program "
                       "again instead\n",
                       repeat);
    return true;
}

void close_brief_failure() {
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    // Outside brief mode GoogleTest prints its own count of failures, and a second one would only
    // repeat it.
    if (!GTEST_FLAG_GET(brief) || unit.failed_test_count() == 0) return;
    const int failed = unit.failed_test_count();
    std::printf("[  FAILED  ] %d %s\n", failed, failed == 1 ? "test." : "tests.");
    (void)std::fflush(stdout);
}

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

}  // namespace auto_pick
