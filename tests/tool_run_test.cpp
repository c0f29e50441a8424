#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "case_failure.hpp"
#include "scratch_home.hpp"
#include "test_support.hpp"
#include "tool_command.hpp"
#include "tool_run.hpp"
#include "unique_fd.hpp"

using namespace auto_pick;

namespace {

using test_support::PrintTo;
using test_support::row_name;
using test_support::run;

using testing::HasSubstr;
using testing::StartsWith;

class RunTest : public testing::Test {
  protected:
    // The script is always named "tool" inside dir_, so a second call in the same test writes to
    // the path of the first. The single argument reaches the script as $1 and is the word the
    // failure messages show after "tavik".
    ToolCommand fake(std::string_view body) {
        ToolCommand command;
        command.executable = test_support::write_script(dir_.path() / "tool", body);
        command.arguments = {"plugin-session-start"};
        return command;
    }

    std::string failure_of(const ToolCommand& command) {
        return test_support::failure_in([&] { (void)run(command); }).value_or("no failure");
    }

    ScratchHome dir_ = make_scratch_home();
};

TEST_F(RunTest, PassesArgumentsEnvironmentAndPayload) {
    ToolCommand command = fake(R"(printf '%s|%s|%s|' "$#" "$1" "$GREETING"; cat)");
    set_env(command, "GREETING", "hi");
    set_payload(command, "{\"a\":1}");
    const RunResult result = run(command);
    EXPECT_TRUE(result.status.success());
    EXPECT_EQ(result.out, "1|plugin-session-start|hi|{\"a\":1}");
    EXPECT_EQ(result.err, "");
}

TEST_F(RunTest, NoPayloadOrEmptyPayloadMeansImmediateEndOfInput) {
    for (const bool empty_payload : {false, true}) {
        ToolCommand command = fake("wc -c");
        if (empty_payload) set_payload(command, "");
        const RunResult result = run(command);
        EXPECT_EQ(result.out.find('0'), 0U) << result.out;
    }
}

// Far more than a pipe holds, under the default capture limit: every byte captured.
TEST_F(RunTest, LargeOutputOnBothStreamsBeforeReadingLargeInput) {
    ToolCommand command = fake(
        "head -c 8388608 /dev/zero | tr '\\0' o\n"
        "head -c 8388608 /dev/zero | tr '\\0' e >&2\n"
        "wc -c >&2");
    set_payload(command, std::string(3'000'000, 'p'));
    const RunResult result = run(command);
    EXPECT_TRUE(result.status.success());
    EXPECT_TRUE(result.out == std::string(8'388'608, 'o')) << result.out.size() << " bytes";
    EXPECT_EQ(result.err.size(), 8'388'608U + 8U);
    EXPECT_THAT(std::string(result.err.substr(8'388'608)), HasSubstr("3000000"));
}

TEST_F(RunTest, ToolThatExitsWithoutReadingItsInput) {
    ToolCommand command = fake("echo bye; exit 3");
    set_payload(command, std::string(8'000'000, 'p'));
    const RunResult result = run(command);
    EXPECT_FALSE(result.status.success());
    EXPECT_EQ(result.status.describe(), "exit code 3");
    EXPECT_EQ(result.out, "bye\n");
}

TEST_F(RunTest, ToolKilledBySignal) {
    // $$ is the process id of the shell running the script, so the tool kills itself and leaves no
    // exit code to report.
    const RunResult result = run(fake("kill -KILL $$"));
    EXPECT_FALSE(result.status.success());
    EXPECT_EQ(result.status.describe(), "killed by signal 9 (SIGKILL)");
}

TEST_F(RunTest, GrandchildHoldingTheOutputsDelaysTheEnd) {
    const RunResult result = run(fake("(sleep 0.3; echo late; echo late-err >&2) & echo early"));
    EXPECT_EQ(result.out, "early\nlate\n");
    EXPECT_EQ(result.err, "late-err\n");
}

// The largest limit the variable can give still leaves room to read into: one byte past it, where
// the number has one.
TEST_F(RunTest, LargestCaptureLimitStillCaptures) {
    const test_support::ScopedEnv limit(kCaptureLimitVariable, std::to_string(SIZE_MAX));
    const RunResult result = run(fake("echo out; echo err >&2"));
    EXPECT_EQ(result.out, "out\n");
    EXPECT_EQ(result.err, "err\n");
}

// A wait until a time before the run's end gives nothing and leaves the tool as it is, for the
// caller to look at; a wait without one gives the outcome. Each tool goes on once the test writes
// a line to the fifo $RELEASE.
struct PartWay {
    const char* name;
    std::string body;
    std::string stopped_by;
    std::optional<std::string> exited;
    std::string out;
};

class PartWayTest : public RunTest, public testing::WithParamInterface<PartWay> {};

TEST_P(PartWayTest, AWaitBeforeTheEndGivesNothingAndTheToolAsItIs) {
    const PartWay& row = GetParam();
    const std::filesystem::path release = dir_.path() / "release";
    ASSERT_EQ(mkfifo(release.c_str(), 0600), 0);
    // Open for both, so that neither this open nor the tool's waits for the other side.
    const Fd release_end(open(release.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(release_end.open());
    ToolCommand command = fake(row.body);
    set_env(command, "RELEASE", release.string());
    RunLimits limits;
    limits.deadline = 30;  // where a failing row ends
    ToolRun tool(command, limits);
    // Each wait ends at the tool's events or after a short while, until it is where the row says.
    std::optional<RunOutcome> outcome;
    while (!(outcome = tool.wait(ToolRun::Clock::now() + std::chrono::milliseconds(20))) &&
           (tool.stopped_by() != row.stopped_by || tool.exit_description() != row.exited)) {
    }
    ASSERT_FALSE(outcome.has_value()) << "the run ended before its release";
    ASSERT_EQ(write(release_end.get(), "go\n", 3), 3);
    outcome = tool.wait(std::nullopt);
    ASSERT_TRUE(outcome.has_value());
    const RunResult* result = std::get_if<RunResult>(&*outcome);
    ASSERT_NE(result, nullptr) << "outcome " << outcome->index();
    EXPECT_EQ(result->out, row.out);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PartWayTest,
    testing::Values(
        PartWay{"running", R"(read line < "$RELEASE"; echo "$line")", "", std::nullopt, "go\n"},
        PartWay{"stopped", R"((read line < "$RELEASE"; kill -CONT $$) & kill -STOP $$; echo on)",
                "SIGSTOP", std::nullopt, "on\n"},
        PartWay{"exited_while_what_it_started_holds_its_outputs",
                R"((read line < "$RELEASE"; echo "$line") & exit 3)", "", "exit code 3", "go\n"}),
    row_name);

// Captured as it came; the evidence of a run cut short shows it decoded.
TEST_F(RunTest, InvalidUtf8IsCapturedRawAndShownDecoded) {
    const RunResult result = run(fake(R"(printf 'a\377b\342\202c')"));
    EXPECT_EQ(result.out,
              "a\xFF"
              "b\xE2\x82"
              "c");
    const test_support::ScopedEnv deadline(kRunTimeoutVariable, std::string("0.25"));
    EXPECT_THAT(failure_of(fake(R"(printf 'a\377b'; printf '\300' >&2; exec sleep 1000)")),
                testing::EndsWith("got stdout:\na\xEF\xBF\xBD"
                                  "b\nstderr:\n\xEF\xBF\xBD"));
}

TEST_F(RunTest, ToolSeesOnlyItsStandardStreamsAndDefaultSignals) {
    // A descriptor the test process leaves inheritable, and a signal it ignores and blocks.
    const int leaky = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    sigset_t block;
    sigset_t old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &old_mask);
    struct sigaction ignore {};
    struct sigaction old_action {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGUSR2, &ignore, &old_action);

    const RunResult result =
        run(fake("grep -E '^Sig(Blk|Ign):' /proc/self/status; exec ls /proc/self/fd"));

    sigaction(SIGUSR2, &old_action, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    close(leaky);
    std::string seen = test_support::without_inherited_libc_signals(std::string(result.out));
    if (!std::string_view(TARGET_EMULATOR).empty()) {
        // A user-mode emulator cannot hand the host's internal signals (32, 33) back to their
        // defaults: only the emulated process's own view of them changes.
        std::cout << "[   NOTE   ] under " << TARGET_EMULATOR << " the tool's ignored set is "
                  << seen.substr(25, 25);
        seen.replace(33, 16, std::string(16, '0'));
    }
    EXPECT_EQ(seen, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n0\n1\n2\n3\n");
}

TEST_F(RunTest, LauncherComesFirstAndIsLookedUpOnPath) {
    const test_support::ScopedEnv runner(kRunnerVariable, "env LAUNCHED=yes");
    const RunResult result = run(fake("echo \"$LAUNCHED\""));
    EXPECT_EQ(result.out, "yes\n");
}

TEST_F(RunTest, LauncherSplitsAtSingleSpaces) {
    EXPECT_THAT(launcher_prefix("qemu-x86_64 -L /sysroot"),
                testing::ElementsAre("qemu-x86_64", "-L", "/sysroot"));
    // A null pointer is what getenv gives for an unset variable, and it must yield no launcher
    // words.
    EXPECT_TRUE(launcher_prefix(nullptr).empty());
    EXPECT_TRUE(launcher_prefix("").empty());
}

TEST_F(RunTest, ToolThatCannotStartFailsTheRunWithTheError) {
    // With no execute bit for anyone, the file exists but cannot be started, even by root.
    ToolCommand not_executable = fake("exit 0");
    std::filesystem::permissions(not_executable.executable, std::filesystem::perms::owner_read);
    EXPECT_THAT(failure_of(not_executable),
                StartsWith("failed to run tavik plugin-session-start: cannot start "));

    // Here the script itself exists. The system reports "No such file or directory" because the
    // interpreter named in its first line is missing.
    ToolCommand bad_interpreter = fake("");
    test_support::write_file(bad_interpreter.executable, "#!/nonexistent/interpreter\n");
    EXPECT_THAT(failure_of(bad_interpreter),
                testing::AllOf(StartsWith("failed to run tavik plugin-session-start: "),
                               HasSubstr("No such file or directory")));
}

// A limit read from the environment that is not a number in range fails the run before the
// tool starts, naming the variable and its value.
struct BadLimit {
    const char* name;
    const char* variable;
    const char* value;
    const char* complaint;
};

// Takes WithParamInterface and not TestWithParam, which would bring in testing::Test a second time
// beside the one from RunTest.
class BadLimitTest : public RunTest, public testing::WithParamInterface<BadLimit> {};

TEST_P(BadLimitTest, FailsTheRunBeforeTheToolStarts) {
    const BadLimit& row = GetParam();
    const test_support::ScopedEnv limit(row.variable, std::string(row.value));
    const std::filesystem::path started = dir_.path() / "started";
    // The script's only act is to create the marker file, so its absence afterwards shows that the
    // tool was never started.
    EXPECT_EQ(failure_of(fake("touch '" + started.string() + "'")),
              "failed to run tavik plugin-session-start: " + std::string(row.variable) + "=" +
                  row.value + ": " + row.complaint);
    EXPECT_FALSE(std::filesystem::exists(started));
}

constexpr const char* kNotSeconds = "not a number of seconds above 0 (and at most a year)";
constexpr const char* kNotBytes = "not a number of bytes above 0";

// Several rows hold text that the C number parsers would take: strtod accepts nan, hex, a leading
// space and an exponent, and strtoull wraps -5 around to a huge value. 31700000 seconds is about
// 366.9 days, just past even a leap year.
INSTANTIATE_TEST_SUITE_P(
    Values, BadLimitTest,
    testing::Values(
        BadLimit{"deadline_zero", kRunTimeoutVariable, "0", kNotSeconds},
        BadLimit{"deadline_negative", kRunTimeoutVariable, "-1", kNotSeconds},
        BadLimit{"deadline_with_unit", kRunTimeoutVariable, "5s", kNotSeconds},
        BadLimit{"deadline_not_a_number", kRunTimeoutVariable, "nan", kNotSeconds},
        BadLimit{"deadline_past_a_year", kRunTimeoutVariable, "31700000", kNotSeconds},
        BadLimit{"deadline_in_hex", kRunTimeoutVariable, "0x10", kNotSeconds},
        BadLimit{"deadline_after_a_space", kRunTimeoutVariable, " 5", kNotSeconds},
        BadLimit{"deadline_with_an_exponent", kRunTimeoutVariable, "1e-300", kNotSeconds},
        BadLimit{"build_deadline_not_a_number", kBuildRunTimeoutVariable, "abc", kNotSeconds},
        BadLimit{"capture_zero", kCaptureLimitVariable, "0", kNotBytes},
        BadLimit{"capture_negative", kCaptureLimitVariable, "-5", kNotBytes},
        BadLimit{"capture_with_unit", kCaptureLimitVariable, "1M", kNotBytes},
        BadLimit{"capture_in_hex", kCaptureLimitVariable, "0x10", kNotBytes},
        BadLimit{"capture_after_a_space", kCaptureLimitVariable, " 5", kNotBytes}),
    row_name);

// The caller's deadline, else the one the build's test driver hands over, else none at all: a
// direct run waits for its tool as long as it takes.
TEST(RunDeadlineTest, FromTheCallerElseTheBuildElseNone) {
    struct Row {
        std::optional<std::string> caller;
        std::optional<std::string> build;
        std::optional<std::string> seconds;  // the deadline's, none: no deadline
    };
    const std::vector<Row> rows = {
        {"5", "30", "5"},       {std::nullopt, "30", "30"},
        {"", "30", "30"},       {std::nullopt, std::nullopt, std::nullopt},
        {"", "", std::nullopt},
    };
    for (const Row& row : rows) {
        const test_support::ScopedEnv caller(kRunTimeoutVariable, row.caller);
        const test_support::ScopedEnv build(kBuildRunTimeoutVariable, row.build);
        const RunOptions options = run_options_now();
        SCOPED_TRACE(row.caller.value_or("(unset)") + " / " + row.build.value_or("(unset)"));
        EXPECT_EQ(options.deadline.has_value(), row.seconds.has_value());
        if (row.seconds) {
            EXPECT_EQ(options.deadline_as_given, *row.seconds);
            EXPECT_EQ(*options.deadline, std::stod(*row.seconds));
        }
    }
}

// As given, and where it came from: the caller's setting, or the build's default under CTest.
TEST_F(RunTest, DeadlineIsShownAsGivenWithWhereItCameFrom) {
    const struct {
        const char* variable;
        std::string from;
    } rows[] = {
        {kRunTimeoutVariable, "TAVIK_RUN_TIMEOUT"},
        {kBuildRunTimeoutVariable,
         "the build's default under CTest; TAVIK_RUN_TIMEOUT sets another"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.variable);
        const test_support::ScopedEnv caller(kRunTimeoutVariable, std::nullopt);
        const test_support::ScopedEnv deadline(row.variable, std::string("0.25"));
        EXPECT_EQ(failure_of(fake("printf x; printf y >&2; exec sleep 1000")),
                  "tavik plugin-session-start did not finish within 0.25 s (" + row.from +
                      "); got stdout:\nx\nstderr:\ny");
    }
}

}  // namespace

// Without the variable, or with it empty, each stream may capture the documented 16 MiB; with
// it, what it says.
TEST(CaptureLimitTest, IsTheDefaultUnlessTheVariableSaysOtherwise) {
    struct Row {
        std::optional<std::string> value;
        std::size_t limit;
    };
    for (const Row& row : {Row{std::nullopt, std::size_t{16} << 20}, Row{"", std::size_t{16} << 20},
                           Row{"1", 1}, Row{"123456789", 123456789}}) {
        SCOPED_TRACE(row.value.value_or("(unset)"));
        const test_support::ScopedEnv limit(kCaptureLimitVariable, row.value);
        EXPECT_EQ(run_options_now().capture_limit, row.limit);
    }
}
