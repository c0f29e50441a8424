// End to end: the built program started, interrupted and killed the ways users and machines do,
// against fake tools that do damage, observed from outside: its TMPDIR, its exit, and the
// processes of its tool. Whatever happens, nothing may be left behind.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "built_program.hpp"
#include "interruption.hpp"
#include "platform_features.hpp"
#include "process_environment.hpp"
#include "scratch_home.hpp"
#include "test_support.hpp"
#include "tool_command.hpp"
#include "tool_run.hpp"

using namespace auto_pick;

namespace {

using test_support::PrintTo;
using test_support::row_name;

using test_support::descendant_ended;
using test_support::kGoodLine;
using test_support::kStartup;
using test_support::Outcome;
using test_support::process_ending;
using test_support::process_gone;
using test_support::ProgramProcess;
using test_support::read_pid;

namespace fs = std::filesystem;
using testing::EndsWith;
using testing::HasSubstr;

const std::string kGood = std::string("cat >/dev/null; printf '%s\\n' '") + kGoodLine + "'";

class NothingLeftBehind : public test_support::BuiltProgramTest {
  protected:
    NothingLeftBehind() { fs::create_directory(record_); }

    fs::path fake(std::string_view body) {
        return test_support::write_script(work_.path() / "fake-tavik", body);
    }

    // The program for the cases matching `filter`, through `prefix` (a launcher) if given.
    std::unique_ptr<ProgramProcess> start(const std::string& filter, const fs::path& tavik,
                                          std::vector<EnvChange> extra = {},
                                          std::vector<std::string> prefix = {}) {
        extra.insert(extra.begin(), {"RECORD", record_.string()});
        return start_built(filter, tavik, extra, std::move(prefix));
    }

    Outcome run_program(const std::string& filter, const fs::path& tavik,
                        std::vector<EnvChange> extra = {}, std::vector<std::string> prefix = {}) {
        return start(filter, tavik, std::move(extra), std::move(prefix))->finish();
    }

    static void expect_pass(const Outcome& outcome) {
        EXPECT_EQ(outcome.describe(), "exit code 0") << outcome.output;
        EXPECT_THAT(outcome.output, HasSubstr("[  PASSED  ] 1 test."));
    }

    fs::path record_ = work_.path() / "record";
};

// Waits until every process holding the write end of the FIFO open at `lifeline` has ended
// (its end of file), within a guard for the test itself; whether they all did.
bool all_ended(int lifeline) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::array<char, 64> drain{};
    while (std::chrono::steady_clock::now() < guard) {
        pollfd held{lifeline, POLLIN, 0};
        if (poll(&held, 1, 1000) < 0 && errno != EINTR) return false;
        const ssize_t n = read(lifeline, drain.data(), drain.size());
        if (n == 0) return true;
    }
    return false;
}

// The pid a tool writes to the FIFO at `fifo` once it has got that far, waited for 30 s at most:
// a program that fails before its tool runs must fail the test, not hang it. 0 when none came.
pid_t pid_from_fifo(const fs::path& fifo) {
    const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    std::string text;
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < guard) {
        pollfd written{fd, POLLIN, 0};
        if (poll(&written, 1, 1000) <= 0) continue;
        std::array<char, 64> chunk{};
        const ssize_t n = read(fd, chunk.data(), chunk.size());
        if (n > 0) text.append(chunk.data(), static_cast<std::size_t>(n));
        if (n == 0 || text.find('\n') != std::string::npos) break;
    }
    close(fd);
    return static_cast<pid_t>(std::strtol(text.c_str(), nullptr, 10));
}

// ---- no process outlives its case --------------------------------------------------------------

TEST_F(NothingLeftBehind, DescendantsOfTheToolEndWithItsRun) {
    // Detached from the output pipes, so the run does not wait for it.
    const fs::path tool = fake(R"((sleep 1000; mkdir -p "$ZQT_HOME/late") >/dev/null 2>&1 &
echo $! > "$RECORD/descendant"
)" + kGood);
    expect_pass(run_program(kStartup, tool));
    EXPECT_TRUE(descendant_ended(read_pid(record_ / "descendant")));
}

// What the program inherited through exec (a CI step's `helper & exec auto_pick_integration`) is
// not its tool's: it outlives every run. Each row starts its processes and names their pids in
// $RECORD/inherited before it becomes the program.
struct Inherited {
    std::string name;
    std::string start;
};

class InheritedTest : public NothingLeftBehind, public testing::WithParamInterface<Inherited> {};

TEST_P(InheritedTest, OutlivesTheRuns) {
    const std::string start = GetParam().start + R"(; exec "$0" "$@")";
    expect_pass(run_program("*_clean_startup", fake(kGood), {}, {"/bin/sh", "-c", start}));
    std::istringstream pids(test_support::read_file(record_ / "inherited"));
    int count = 0;
    for (pid_t pid = 0; pids >> pid; ++count) {
        EXPECT_FALSE(process_ending(pid)) << "inherited process " << pid << " was ended";
        kill(pid, SIGKILL);  // each sleeps 30 s at most anyway
    }
    EXPECT_GT(count, 0);
}

INSTANTIATE_TEST_SUITE_P(
    ThroughExec, InheritedTest,
    testing::Values(Inherited{"a_background_child", R"(sleep 30 & echo $! > "$RECORD/inherited")"},
                    // With job control, a job in a process group of its own: its leader and its
                    // child, named once both run.
                    Inherited{"a_background_job_with_a_child",
                              R"(mkfifo "$RECORD/ready"; set -m)"
                              R"(; sh -c 'sleep 30 & echo $$ $! > "$RECORD/ready"; wait' &)"
                              R"( read pids < "$RECORD/ready"; echo $pids > "$RECORD/inherited")"}),
    row_name);

TEST_F(NothingLeftBehind, ToolDiesWithAProgramKilledOutrightAndTheNextRunRemovesTheHome) {
    if (!AUTO_PICK_HAVE_CHILD_SUBREAPER) {
        GTEST_SKIP() << "no parent-death signal: the tool outlives a program killed outright";
    }
    // The tool holds the FIFO's write end: its end of file is the tool's end, which its
    // parent-death signal brings about.
    const fs::path lifeline_path = record_ / "lifeline";
    ASSERT_EQ(mkfifo(lifeline_path.c_str(), 0600), 0);
    const int lifeline = open(lifeline_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(lifeline, 0);
    const fs::path killer = fake(R"sh(exec 9>"$LIFELINE"; kill -KILL $PPID; exec sleep 1000)sh");
    const Outcome killed = run_program(kStartup, killer, {{"LIFELINE", lifeline_path.string()}});
    EXPECT_EQ(killed.describe(), "killed by signal 9 (SIGKILL)") << killed.output;
    EXPECT_TRUE(all_ended(lifeline)) << "the tool outlived the program killed outright";
    close(lifeline);
    // The home of the killed run is still there; nothing could remove it.
    ASSERT_EQ(std::distance(fs::directory_iterator(tmpdir_), fs::directory_iterator()), 1);

    expect_pass(run_program(kStartup, fake(kGood)));  // and TearDown finds TMPDIR empty
}

// ---- no scratch home outlives a killed program, and only those are removed ---------------------

TEST_F(NothingLeftBehind, NextRunRemovesOnlyHomesWhoseCreatorIsGone) {
    const std::string suffix(32, 'a');
    const auto home = [&](const std::string& name) {
        fs::path path = tmpdir_ / name;
        fs::create_directories(path / "inside");
        return path;
    };
    const std::string prefix = "auto_pick_integration-locked-";
    const fs::path abandoned = home(prefix + suffix);
    const fs::path live = home(prefix + std::string(32, 'b'));
    const fs::path foreign = home(prefix + std::string(32, 'c'));
    const fs::path staged = home(prefix + std::string(32, 'd') + ".new");
    const fs::path live_staged = home(prefix + std::string(32, 'e') + ".new");
    const fs::path other_name = home(prefix + "not-a-home");
    // An older build's home: never locked, so unlocked says nothing about whether it is in use.
    const fs::path older_build = home("auto_pick_integration-" + std::string(32, 'f'));
    // Another run's live home: its creator holds the lock.
    const int lock = open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    // A home being made: its creator locks it before the rename.
    const int staged_lock = open(live_staged.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(flock(staged_lock, LOCK_EX), 0);
    // Another user's home is never ours to judge.
    const bool can_chown = chown(foreign.c_str(), 4242, 4242) == 0;

    expect_pass(run_program(kStartup, fake(kGood)));
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_TRUE(fs::exists(live / "inside"));
    EXPECT_EQ(fs::exists(foreign / "inside"), can_chown);
    EXPECT_FALSE(fs::exists(staged)) << "a home whose creator died before the rename stays";
    EXPECT_TRUE(fs::exists(live_staged / "inside"));
    EXPECT_TRUE(fs::exists(other_name / "inside"));
    EXPECT_TRUE(fs::exists(older_build / "inside")) << "an older build's home was swept";
    close(lock);
    close(staged_lock);
    for (const auto& entry : fs::directory_iterator(tmpdir_)) fs::remove_all(entry.path());
}

TEST_F(NothingLeftBehind, RunStartedDuringACaseLeavesThatCasesHomeAlone) {
    // The tool starts a second program on the same TMPDIR; its first home begins with a sweep,
    // which must see the running case's home as live.
    const fs::path tool = fake(R"(if [ -z "$NESTED_RUN" ]; then
  NESTED_RUN=1 "$PROGRAM" --gtest_filter=auto_pick_integration.)" +
                               std::string(kStartup) + R"( >/dev/null 2>&1
  [ -d "$ZQT_HOME" ] || { echo "home swept away during its case" >&2; exit 1; }
fi
)" + kGood);
    expect_pass(run_program(kStartup, tool, {{"PROGRAM", AUTO_PICK_INTEGRATION}}));
}

// ---- interrupts
// ----------------------------------------------------------------------------------

struct Interrupt {
    const char* name;
    int sig;
    bool whole_group;             // Ctrl-C at a terminal signals the whole foreground job
    bool outputs_closed = false;  // the tool has closed its outputs and only has to exit
};

class InterruptTest : public NothingLeftBehind, public testing::WithParamInterface<Interrupt> {};

TEST_P(InterruptTest, EndsTheToolRemovesTheHomeReportsAndEndsBySignal) {
    const Interrupt& row = GetParam();
    ASSERT_EQ(mkfifo((record_ / "started").c_str(), 0600), 0);
    const fs::path tool = fake(R"(printf 'partial out'; printf 'partial err' >&2
)" + std::string(row.outputs_closed ? "exec >&- 2>&-\n" : "") +
                               R"(mkdir "$ZQT_HOME/work"
(exec sleep 1000) &
echo $! > "$RECORD/descendant"
echo $$ > "$RECORD/started"
exec sleep 1000)");
    const auto program = start(kStartup, tool);
    // Waits until the tool has got this far.
    const pid_t tool_pid = pid_from_fifo(record_ / "started");
    ASSERT_GT(tool_pid, 0) << "the tool never got that far";
    const pid_t descendant = read_pid(record_ / "descendant");
    ASSERT_EQ(kill(row.whole_group ? -program->pid() : program->pid(), row.sig), 0);
    const Outcome outcome = program->finish();

    ASSERT_TRUE(WIFSIGNALED(outcome.wait_status)) << outcome.describe() << outcome.output;
    EXPECT_EQ(WTERMSIG(outcome.wait_status), row.sig);
    const std::string report = std::string("interrupted by SIG") + signal_abbreviation(row.sig) +
                               "; got stdout:\npartial out\nstderr:\npartial err\n";
    EXPECT_THAT(outcome.output, HasSubstr(": Failure\n" + report));
    // The run is reported to its end (the report is written), then the signal ends it.
    EXPECT_THAT(outcome.output, testing::EndsWith("[  FAILED  ] auto_pick_integration." +
                                                  std::string(kStartup) + "\n\n 1 FAILED TEST\n"));
    EXPECT_TRUE(process_gone(tool_pid));
    EXPECT_TRUE(descendant_ended(descendant));
}

INSTANTIATE_TEST_SUITE_P(
    Signals, InterruptTest,
    testing::Values(Interrupt{"ctrl_c_to_the_job", SIGINT, true},
                    Interrupt{"sigint", SIGINT, false}, Interrupt{"sigterm", SIGTERM, false},
                    Interrupt{"sighup", SIGHUP, false},
                    Interrupt{"sigterm_once_outputs_are_closed", SIGTERM, false, true}),
    row_name);

// The program is the tool's parent: a tool that signals it interrupts the run as a user's
// Ctrl-C would.
TEST_F(NothingLeftBehind, ToolThatSignalsItsParentInterruptsTheRun) {
    const fs::path report = work_.path() / "report.xml";
    const fs::path tool = fake(R"((exec sleep 1000) >/dev/null 2>&1 &
echo $! > "$RECORD/descendant"
printf before; kill -TERM $PPID; exec sleep 1000)");
    const Outcome outcome =
        run_program(kStartup, tool, {{"GTEST_OUTPUT", "xml:" + report.string()}});
    ASSERT_TRUE(WIFSIGNALED(outcome.wait_status)) << outcome.describe() << outcome.output;
    EXPECT_EQ(WTERMSIG(outcome.wait_status), SIGTERM);
    EXPECT_THAT(outcome.output,
                HasSubstr(": Failure\ninterrupted by SIGTERM; got stdout:\nbefore\nstderr:\n\n"));
    EXPECT_THAT(test_support::read_file(report), HasSubstr("interrupted by SIGTERM"));
    EXPECT_TRUE(descendant_ended(read_pid(record_ / "descendant")));
}

// A signal ignored when the program starts (SIGHUP under nohup) stays ignored by the run: a
// hangup changes nothing.
TEST_F(NothingLeftBehind, ASignalIgnoredAtStartStaysIgnored) {
    expect_pass(run_program(kStartup, fake("kill -HUP $PPID; " + kGood), {},
                            {"/bin/sh", "-c", R"(trap '' HUP; exec "$0" "$@")"}));
}

// ---- odd starts
// ----------------------------------------------------------------------------------

TEST_F(NothingLeftBehind, StartedWithSigchldIgnored) {
    const Outcome outcome =
        run_program("*", fake(kGood + "; exit 0"), {}, {ODD_START, "--ignore-sigchld", "--"});
    // The three silent cases see the tag and fail on it; none fails on waiting.
    EXPECT_THAT(outcome.output,
                HasSubstr("[       OK ] auto_pick_integration." + std::string(kStartup)));
    EXPECT_THAT(outcome.output, HasSubstr("3 FAILED TESTS"));
    EXPECT_THAT(outcome.output, testing::Not(HasSubstr("waiting for the tool")));
}

// Standard streams closed at start: the program's own descriptors stay above 2, and what it
// would print there goes to the null device, not into a pipe of its own.
TEST_F(NothingLeftBehind, StartedWithItsStandardStreamsClosed) {
    const Outcome outcome = run_program(
        kStartup,
        fake(kGood + R"(; for fd in 0 1 2; do readlink /proc/$PPID/fd/$fd; done > "$RECORD/fds")"),
        {}, {"/bin/sh", "-c", R"(exec "$0" "$@" <&- >&- 2>&-)"});
    EXPECT_EQ(outcome.describe(), "exit code 0");
    EXPECT_EQ(test_support::read_file(record_ / "fds"), "/dev/null\n/dev/null\n/dev/null\n")
        << "a standard stream closed at start must be opened on the null device";
}

// Under a file-size limit, writing the live record fails the clear case with the system's own
// words, and everything is released; the program is not ended by SIGXFSZ. The program's output
// goes through a pipe to `cat`, which the limit does not bind.
TEST_F(NothingLeftBehind, FileSizeLimitFailsTheCaseNotTheProgram) {
#if AUTO_PICK_SANITIZED
    GTEST_SKIP() << "a sanitizer runtime writes a file of its own before the program starts, "
                    "which the limit ends by SIGXFSZ";
#endif
    const Outcome outcome = run_program(
        test_support::kClear, fake(kGood), {},
        {"/bin/sh", "-c", R"({ (ulimit -f 0; exec "$0" "$@"); echo "status $?"; } 2>&1 | cat)"});
    EXPECT_THAT(outcome.output, HasSubstr("File too large")) << outcome.output;
    EXPECT_THAT(outcome.output, testing::EndsWith("1 FAILED TEST\nstatus 1\n")) << outcome.output;
}

struct Denied {
    const char* name;
    const char* calls;
};

class DescriptorTest : public NothingLeftBehind, public testing::WithParamInterface<Denied> {};

TEST_P(DescriptorTest, ToolInheritsOnlyItsStandardStreams) {
    const fs::path leaked = work_.path() / "leaked-descriptor";
    test_support::write_file(leaked, "");
    std::vector<std::string> prefix = {ODD_START, "--leak", leaked.string()};
    if (*GetParam().calls != '\0') {
        prefix.insert(prefix.end(), {"--deny", GetParam().calls});
    }
    prefix.emplace_back("--");
    expect_pass(run_program(kStartup, HOSTILE_TOOL, {{"HOSTILE", "fds"}}, prefix));
    EXPECT_EQ(test_support::read_file(record_ / "fds"), "");
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, DescriptorTest,
    testing::Values(Denied{"with_close_range", ""}, Denied{"without_close_range", "close_range"},
                    Denied{"without_close_range_or_fd_listing", "close_range,getdents64"}),
    row_name);

TEST_F(NothingLeftBehind, RelativeTmpdirStillGivesTheToolAFullPath) {
    fs::create_directory(work_.path() / "relative");
    const fs::path tool = fake(R"(printf '%s' "$ZQT_HOME" > "$RECORD/home"; )" + kGood);
    expect_pass(run_program(kStartup, tool, {{"TMPDIR", "relative"}}));
    const fs::path home = test_support::read_file(record_ / "home");
    EXPECT_EQ(home.parent_path(), work_.path() / "relative");
    EXPECT_TRUE(fs::is_empty(work_.path() / "relative"));
}

TEST_F(NothingLeftBehind, EmptyTmpdirMeansTheDefault) {
    const fs::path tool = fake(R"(printf '%s' "$ZQT_HOME" > "$RECORD/home"; )" + kGood);
    expect_pass(run_program(kStartup, tool, {{"TMPDIR", ""}}));
    const fs::path home = test_support::read_file(record_ / "home");
    EXPECT_EQ(home.parent_path(), "/tmp");
    EXPECT_FALSE(fs::exists(home));
}

TEST_F(NothingLeftBehind, MissingTmpdirIsNamedInTheFailure) {
    const fs::path missing = work_.path() / "no-such-dir";
    const Outcome outcome = run_program(kStartup, fake(kGood), {{"TMPDIR", missing.string()}});
    EXPECT_EQ(outcome.describe(), "exit code 1");
    EXPECT_THAT(outcome.output, HasSubstr(": Failure\ncannot find the temporary-files directory: " +
                                          missing.string() + ": No such file or directory\n"));
}

// ---- removal that finishes
// -------------------------------------------------------------------------

struct DeepTree {
    const char* name;
    int depth;
    const char* limits;
    bool on_tmpfs;  // removing a very deep tree from a disk file system takes minutes
};

class DeepTreeTest : public NothingLeftBehind, public testing::WithParamInterface<DeepTree> {};

TEST_P(DeepTreeTest, IsRemovedWhateverItsDepth) {
    const DeepTree& row = GetParam();
    std::unique_ptr<ScratchHome> shm_base;
    fs::path tmpdir = tmpdir_;
    if (row.on_tmpfs) {
        struct statfs fs_info {};
        if (statfs("/dev/shm", &fs_info) != 0 || fs_info.f_type != TMPFS_MAGIC ||
            access("/dev/shm", W_OK) != 0) {
            GTEST_SKIP() << "no writable tmpfs at /dev/shm to hold a tree this deep";
        }
        const test_support::ScopedEnv shm("TMPDIR", "/dev/shm");
        // Not movable, so built in place.
        shm_base.reset(new ScratchHome(make_scratch_home()));  // NOLINT(modernize-make-unique)
        tmpdir = shm_base->path();
    }
    const std::vector<std::string> limits = {"/bin/sh", "-c",
                                             std::string(row.limits) + R"( && exec "$0" "$@")"};
    expect_pass(run_program(
        kStartup, HOSTILE_TOOL,
        {{"HOSTILE", "deep=" + std::to_string(row.depth)}, {"TMPDIR", tmpdir.string()}}, limits));
    EXPECT_TRUE(fs::is_empty(tmpdir))
        << "left in TMPDIR: " << fs::directory_iterator(tmpdir)->path();
}

INSTANTIATE_TEST_SUITE_P(Limits, DeepTreeTest,
                         testing::Values(DeepTree{"deeper_than_the_descriptor_limit", 300,
                                                  "ulimit -n 64", false},
                                         DeepTree{"deeper_than_a_small_stack_allows_recursion",
                                                  15000, "ulimit -s 256", true}),
                         row_name);

TEST_F(NothingLeftBehind, HomeReplacedByALinkIsUnlinkedNotFollowed) {
    const fs::path victim = work_.path() / "victim";
    fs::create_directories(victim / "keep");
    const fs::path tool = fake(R"(mv "$ZQT_HOME" "$RECORD/moved-home"
ln -s ")" + victim.string() + R"(" "$ZQT_HOME"
)" + kGood);
    expect_pass(run_program(kStartup, tool));
    EXPECT_TRUE(fs::exists(victim / "keep"));
}

TEST_F(NothingLeftBehind, FailedRemovalDoesNotChangeTheOutcome) {
    // Without directory listings the home cannot be emptied; the case still passes.
    const fs::path tool = fake(R"(touch "$ZQT_HOME/stays"; )" + kGood);
    expect_pass(run_program(kStartup, tool, {}, {ODD_START, "--deny", "getdents64", "--"}));
    ASSERT_EQ(std::distance(fs::directory_iterator(tmpdir_), fs::directory_iterator()), 1);
    for (const auto& entry : fs::directory_iterator(tmpdir_)) fs::remove_all(entry.path());
}

// ---- as an unprivileged user
// ---------------------------------------------------------------------

// A user and group that own nothing here, for rows that permissions would not stop as root.
std::optional<std::pair<uid_t, gid_t>> nobody_in_particular() {
    for (uid_t id = 61000; id < 61100; ++id) {
        if (getpwuid(id) == nullptr) return std::pair{id, static_cast<gid_t>(id)};
    }
    return std::nullopt;
}

TEST_F(NothingLeftBehind, UnreadableAndUnwritableDirectoriesAsAnUnprivilegedUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as an unprivileged user";
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    const auto ids = nobody_in_particular();
    if (!ids) GTEST_SKIP() << "no free uid in 61000..61099";
    // Everything the user needs lies outside our private work directory.
    const ScratchHome shared_base = make_scratch_home();
    fs::permissions(shared_base.path(), fs::perms::owner_all | fs::perms::group_read |
                                            fs::perms::group_exec | fs::perms::others_read |
                                            fs::perms::others_exec);
    const fs::path their_tmp = shared_base.path() / "tmp";
    fs::create_directory(their_tmp);
    ASSERT_EQ(chown(their_tmp.c_str(), ids->first, ids->second), 0);
    const fs::path tool = test_support::write_script(shared_base.path() / "tool", R"(set -e
cd "$ZQT_HOME"
for mode in 000 300 500 555; do
  mkdir -p "d$mode/sub/deeper"; touch "d$mode/file" "d$mode/sub/file"
  chmod 000 "d$mode/sub"; chmod "$mode" "d$mode"
done
mkdir -p nested/a/b; touch nested/a/b/f; chmod 000 nested/a/b nested/a nested
chmod 500 "$ZQT_HOME"
)" + kGood);
    fs::permissions(tool, fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);

    const Outcome outcome =
        run_program(kStartup, tool, {{"TMPDIR", their_tmp.string()}},
                    {"/usr/bin/setpriv", "--reuid=" + std::to_string(ids->first),
                     "--regid=" + std::to_string(ids->second), "--clear-groups", "--"});
    expect_pass(outcome);
    EXPECT_TRUE(fs::is_empty(their_tmp))
        << "left in TMPDIR: " << fs::directory_iterator(their_tmp)->path();
}

}  // namespace

// =================================================================================================
// Nothing of the tool outlives its case, and a run that cannot finish is reported, never waited
// on for ever. Each row is observed from outside: the program's report and exit, the processes
// the tool started, and (in TearDown) an empty TMPDIR.
// =================================================================================================

namespace {

// A guard for the test itself, not a measure: a program that waited for ever would otherwise
// hold the test until CTest's limit. It is ended long after the short deadlines the rows set.
const std::vector<std::string> kGuard = {"/usr/bin/timeout", "-k", "5", "30"};

struct Unfinished {
    const char* name;
    const char* body;  // records $$ in "$RECORD/tool" and a descendant in "$RECORD/descendant"
    const char* message;
};

class UnfinishedRunTest : public NothingLeftBehind,
                          public testing::WithParamInterface<Unfinished> {};

TEST_P(UnfinishedRunTest, FailsWithTheEvidenceAndEndsEverythingTheToolStarted) {
    const Unfinished& row = GetParam();
    const fs::path tool = fake(std::string(R"(echo $$ > "$RECORD/tool"
(exec sleep 1000) &
echo $! > "$RECORD/descendant"
)") + row.body);
    const Outcome outcome = run_program(kStartup, tool, {{"TAVIK_RUN_TIMEOUT", "0.25"}}, kGuard);
    EXPECT_EQ(outcome.describe(), "exit code 1") << outcome.output;
    EXPECT_THAT(outcome.output, HasSubstr(std::string(": Failure\n") + row.message));
    EXPECT_TRUE(process_gone(read_pid(record_ / "tool")));
    EXPECT_TRUE(descendant_ended(read_pid(record_ / "descendant")));
}

INSTANTIATE_TEST_SUITE_P(
    Deadline, UnfinishedRunTest,
    testing::Values(Unfinished{
        "hangs_past_its_deadline", "printf before; printf err >&2; exec sleep 1000",
        "tavik plugin-session-start did not finish within 0.25 s (TAVIK_RUN_TIMEOUT); got stdout:\n"
        "before\nstderr:\nerr\n"}),
    row_name);

// The tool is done, but a process it started keeps its outputs open: the run reads them to
// their end, and when the deadline passes first, says how the tool itself ended.
INSTANTIATE_TEST_SUITE_P(
    OutputsHeld, UnfinishedRunTest,
    testing::Values(Unfinished{
        "by_a_background_child_after_the_tool_exited", "printf early; exit 3",
        "tavik plugin-session-start did not finish within 0.25 s (TAVIK_RUN_TIMEOUT): it exited "
        "(exit code 3), but a process it started still holds its outputs; "
        "got stdout:\nearly\nstderr:\n"}),
    row_name);

// A stopped tool is waited for, as an agent host waits for a hook, and ended at the deadline.
INSTANTIATE_TEST_SUITE_P(Stopped, UnfinishedRunTest,
                         testing::Values(Unfinished{
                             "stops_itself", "printf before; kill -STOP $$; exec sleep 1000",
                             "tavik plugin-session-start did not finish within 0.25 s "
                             "(TAVIK_RUN_TIMEOUT): it was stopped by SIGSTOP; got stdout:\n"
                             "before\nstderr:\n"}),
                         row_name);

// Stopped, then continued (a debugger detaching, a job brought back): the run goes on, and the
// case passes as it would have.
TEST_F(NothingLeftBehind, ToolStoppedThenContinuedPassesItsCase) {
    const fs::path tool = fake(R"(tool=$$; (sleep 0.1; kill -CONT $tool) >/dev/null 2>&1 &
kill -STOP $$
)" + kGood);
    expect_pass(run_program(kStartup, tool, {{"TAVIK_RUN_TIMEOUT", "20"}}));
}

// Under a terminal (here a pseudo-terminal from `script`) the tool is started without one, as
// an agent host runs a hook: stty on /dev/tty fails instead of stopping the tool in the
// background, and the case goes on.
TEST_F(NothingLeftBehind, ToolReachingForTheTerminalIsNotStoppedByIt) {
    if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "script (util-linux) is not installed";
    const fs::path tool = fake(R"(stty sane </dev/tty; echo "stty: $?" >&2; )" + kGood);
    std::vector<std::string> prefix = kGuard;
    prefix.insert(prefix.end(),
                  {"/bin/sh", "-c", R"(exec /usr/bin/script -qec "$*" /dev/null)", "sh"});
    expect_pass(
        run_program(kStartup, tool, {{"TAVIK_RUN_TIMEOUT", "1"}, {"GTEST_COLOR", "no"}}, prefix));
}

// ---- what escapes the tool's process group ends too ------------------------------------------

struct Escape {
    std::string name;
    const char* how;  // HOSTILE's escape: "setsid", "daemon", "tracer", ... or "child"
    int sig;          // sent to the program while the tool waits; 0: the case passes
};

// Whether a child may attach to its parent with ptrace here (root, or Yama's scope 0), as the
// tracing rows' fakes do; empty when it may, else why not.
std::string why_no_tracing() {
    const pid_t child = fork();
    if (child == 0) {
        const pid_t parent = getpid();
        const pid_t tracer = fork();
        if (tracer == 0) _exit(ptrace(PTRACE_SEIZE, parent, nullptr, nullptr) == 0 ? 0 : 1);
        int status = 0;
        while (waitpid(tracer, &status, 0) < 0 && errno == EINTR) {
        }
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return "a process may not attach to its parent with ptrace here (Yama's ptrace_scope, or no "
           "CAP_SYS_PTRACE)";
}

// Ends every child of this test, a reaper of orphans for the while: each with the group it leads,
// pass after pass (each one ended hands its own children on) until none is left, 10 s at most.
void end_adopted_orphans() {
    for (int pass = 0; pass < 1000; ++pass) {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string stat = test_support::read_file(entry.path() / "stat");
            const std::size_t after = stat.rfind(") ");
            if (after == std::string::npos) continue;
            std::istringstream fields(stat.substr(after + 2));
            char state = 0;
            pid_t ppid = 0;
            if (!(fields >> state >> ppid) || ppid != getpid()) continue;
            const pid_t pid = std::stoi(name);
            if (getpgid(pid) == pid) kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
        }
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD) return;
        // An orphan passed on here (a tracer's, once its tracee ends) wakes no wait: look again.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

class EscapeTest : public NothingLeftBehind, public testing::WithParamInterface<Escape> {};

TEST_P(EscapeTest, EndsWithTheRunWhateverEndsIt) {
    const Escape& row = GetParam();
    const bool outright = row.sig == SIGKILL;
    if (!AUTO_PICK_HAVE_CHILD_SUBREAPER && outright) {
        GTEST_SKIP() << "no parent-death signal: the tool outlives a program killed outright";
    }
    if (!AUTO_PICK_HAVE_CHILD_SUBREAPER && std::string_view(row.how) != "child") {
        GTEST_SKIP() << "no subreaper: what leaves the tool's process group passes to init, out "
                        "of the program's reach";
    }
    if (std::string_view(row.how).starts_with("trace")) {
        if (const std::string why = why_no_tracing(); !why.empty()) GTEST_SKIP() << why;
    }
    // Every process of the tool holds the FIFO's write end: its end of file is theirs.
    const fs::path lifeline_path = record_ / "lifeline";
    ASSERT_EQ(mkfifo(lifeline_path.c_str(), 0600), 0);
    const int lifeline = open(lifeline_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(lifeline, 0);
    const std::string hostile = "escape=" + std::string(row.how);
    std::vector<EnvChange> env = {{"LIFELINE", lifeline_path.string()}};
    constexpr std::chrono::seconds kProgramGuard{30};
    if (row.sig == 0) {
        env.push_back({"HOSTILE", hostile});
        expect_pass(start(kStartup, HOSTILE_TOOL, env)->finish(kProgramGuard));
    } else {
        ASSERT_EQ(mkfifo((record_ / "started").c_str(), 0600), 0);
        // Killed outright, the program ends nothing: what escaped the tool's group comes here,
        // to be ended by the test.
        if (outright) {
            ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        }
        env.push_back({"HOSTILE", hostile + ",hang"});
        const auto program = start(kStartup, HOSTILE_TOOL, env);
        const pid_t tool_pid = pid_from_fifo(record_ / "started");  // waits for the tool
        ASSERT_GT(tool_pid, 0) << "the tool never got that far";
        ASSERT_EQ(kill(program->pid(), row.sig), 0);
        const Outcome outcome = program->finish(kProgramGuard);
        ASSERT_TRUE(WIFSIGNALED(outcome.wait_status)) << outcome.describe() << outcome.output;
        EXPECT_EQ(WTERMSIG(outcome.wait_status), row.sig);
        if (outright) {
            // The tool dies with the program, by its parent-death signal.
            EXPECT_TRUE(process_ending(tool_pid));
            end_adopted_orphans();
            ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
            close(lifeline);
            expect_pass(run_program(kStartup, fake(kGood)));  // and its home goes (TearDown)
            return;
        }
        EXPECT_TRUE(process_gone(tool_pid));
    }
    // Whatever their pids by now (a hopper takes a new one at every hop), all have ended.
    EXPECT_TRUE(all_ended(lifeline)) << "a process of the " << row.how << " tool outlived its run";
    close(lifeline);
    // Each ended process hands its own children on: every one of them ends too.
    for (const char* name : {"escapee", "escapee-child", "escapee-grandchild"}) {
        if (!fs::exists(record_ / name)) continue;  // only the family has the last two
        EXPECT_TRUE(descendant_ended(read_pid(record_ / name)))
            << "the " << row.how << " " << name << " outlived its run";
    }
}

// A daemon that forks now and then stands for what a tool realistically leaves; a hopper for one
// that takes a new pid at every step.
std::vector<Escape> escape_rows(const std::vector<std::pair<const char*, int>>& endings) {
    std::vector<Escape> rows;
    for (const char* how : {"setsid", "setsid-family", "double-fork", "child", "hopper", "daemon",
                            "tracer", "traced-escapee"}) {
        for (const auto& [ending, sig] : endings) {
            std::string name = std::string(how) + "_after_" + ending;
            std::replace(name.begin(), name.end(), '-', '_');
            rows.push_back({name, how, sig});
        }
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Escapees, EscapeTest,
                         testing::ValuesIn(escape_rows({{"a_pass", 0},
                                                        {"sigint", SIGINT},
                                                        {"sigterm", SIGTERM},
                                                        {"sighup", SIGHUP},
                                                        {"sigquit", SIGQUIT},
                                                        {"kill_9_of_the_program", SIGKILL}})),
                         row_name);

// SIGQUIT (Ctrl-\) is an interrupt like the others: the case reports it, nothing is left.
INSTANTIATE_TEST_SUITE_P(Quit, InterruptTest,
                         testing::Values(Interrupt{"sigquit", SIGQUIT, false},
                                         Interrupt{"ctrl_backslash_to_the_job", SIGQUIT, true}),
                         row_name);

struct LongRun {
    const char* name;
    std::string tool;  // waits for a line on $RECORD/release, or leaves a process that does
    std::string said;  // what the note says of it
};

class LongRunTest : public NothingLeftBehind, public testing::WithParamInterface<LongRun> {};

// Without a deadline (none is set on a direct run) a run waits for its tool as long as it
// takes, and says once, after a while, what it waits for and how to set one.
TEST_P(LongRunTest, WaitsForItsToolAndSaysSoOnce) {
    const fs::path release = record_ / "release";
    ASSERT_EQ(mkfifo(release.c_str(), 0600), 0);
    const fs::path report = work_.path() / "report.xml";
    const auto program = start(kStartup, fake(GetParam().tool),
                               {{"TAVIK_RUN_TIMEOUT", std::nullopt},
                                {"AUTO_PICK_BUILD_RUN_TIMEOUT", std::nullopt},
                                {"GTEST_OUTPUT", "xml:" + report.string()}});
    const std::string said =
        "tavik plugin-session-start " + GetParam().said +
        " after 10 s; TAVIK_RUN_TIMEOUT=<seconds> sets a deadline for each run";
    const std::string note = "auto_pick_integration: note: " + said + "\n";
    // The tool answers once the note is out; a guard for the test, not a measure, bounds the
    // wait for it.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (test_support::read_file(work_.path() / "output").find(note) == std::string::npos &&
           std::chrono::steady_clock::now() < guard) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Without a reader (the tool gone) this fails at once instead of waiting.
    const int go = open(release.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (go >= 0) {
        EXPECT_EQ(write(go, "go\n", 3), 3);
        close(go);
    }
    const Outcome outcome = program->finish();
    expect_pass(outcome);
    const std::size_t first = outcome.output.find(note);
    EXPECT_NE(first, std::string::npos) << outcome.output;
    EXPECT_EQ(outcome.output.find(note, first + 1), std::string::npos) << "said more than once";
    // Also where CI reads it, beside the pass.
    std::string in_xml = said;
    for (std::size_t at = in_xml.find_first_of("<>"); at != std::string::npos;
         at = in_xml.find_first_of("<>", at)) {
        in_xml.replace(at, 1, in_xml[at] == '<' ? "&lt;" : "&gt;");
    }
    EXPECT_THAT(test_support::read_file(report),
                HasSubstr("name=\"note\" value=\"" + in_xml + "\""));
}

INSTANTIATE_TEST_SUITE_P(
    WithoutADeadline, LongRunTest,
    testing::Values(LongRun{"tool_still_running", R"(read line < "$RECORD/release"; )" + kGood,
                            "is still running"},
                    LongRun{"tool_exited_but_what_it_started_holds_its_outputs",
                            kGood + "\n(read line < \"$RECORD/release\") &\nexit 0",
                            "exited (exit code 0), but a process it started still holds its "
                            "outputs"}),
    row_name);

// A setting of the run that is no number is a usage error, said once, before any case: not a
// failure of every case.
TEST_F(NothingLeftBehind, RunSettingThatIsNotANumberIsRefusedBeforeAnyCase) {
    const fs::path tool = fake(R"(echo started > "$RECORD/tool"; )" + kGood);
    for (const char* variable : {"TAVIK_RUN_TIMEOUT", "TAVIK_CAPTURE_LIMIT"}) {
        const std::string complaint = std::string(variable) == "TAVIK_RUN_TIMEOUT"
                                          ? "not a number of seconds above 0 (and at most a year)"
                                          : "not a number of bytes above 0";
        for (const char* value : {"abc", "2s", "0x10", " 5", "1e-300"}) {
            SCOPED_TRACE(std::string(variable) + "=" + value);
            const Outcome outcome = run_program("*", tool, {{variable, value}});
            EXPECT_EQ(outcome.describe(), "exit code 2") << outcome.output;
            EXPECT_EQ(outcome.output, "auto_pick_integration: " + std::string(variable) + "=" +
                                          value + ": " + complaint + "\n");
            EXPECT_FALSE(fs::exists(record_ / "tool"));
        }
    }
}

// ---- removal stays inside what the program made ------------------------------------------------

// Why mounts cannot be made here, or empty when they can: the program runs in a mount namespace
// of its own, so what its tool or launcher mounts is gone with it.
std::string why_no_private_mounts(const fs::path& work) {
    if (geteuid() != 0) return "needs root to mount in a private mount namespace";
    if (!fs::exists("/usr/bin/unshare")) return "unshare (util-linux) is not installed";
    ProgramProcess probe({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/true"}, {},
                         work / "unshare-probe", work);
    if (probe.finish().wait_status != 0) {
        return "no private mount namespace here (unshare -m refused)";
    }
    return {};
}

struct MountRow {
    const char* name;
    const char* tool;               // the tool's mount, before it answers
    const char* launcher;           // a mount made before the program starts
    bool gone_at_once;              // the home goes with its case, mount and all
    const char* note = nullptr;     // what the console says of a home left behind
    const char* runner = "";        // what starts the program inside the namespace
    bool told_by_mount_id = false;  // of the home's own file system: its device is the home's
};

class MountTest : public NothingLeftBehind, public testing::WithParamInterface<MountRow> {};

TEST_P(MountTest, RemovalDoesNotCrossIntoIt) {
    const std::string why = why_no_private_mounts(work_.path());
    if (!why.empty()) GTEST_SKIP() << why;
    const MountRow& row = GetParam();
    if (row.told_by_mount_id && !AUTO_PICK_HAVE_STATX_MNT_ID) {
        GTEST_SKIP() << "this build tells mounts apart by device alone, as systems without "
                        "statx's mount id do: a bind mount of the same file system looks alike";
    }
    const fs::path victim = work_.path() / "victim";
    fs::create_directories(victim / "keep");
    // An abandoned home of an earlier run, for the sweep to find.
    const fs::path abandoned = tmpdir_ / ("auto_pick_integration-locked-" + std::string(32, 'a'));
    fs::create_directories(abandoned / "inside");
    // The victim is looked at inside the namespace, once the program has ended: a file system
    // mounted there is gone with it.
    // A mount requested by the tool, made by the launcher (for a program that may not mount).
    ASSERT_EQ(mkfifo((record_ / "mount-request").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((record_ / "mount-done").c_str(), 0600), 0);
    const std::vector<std::string> launcher = {"/usr/bin/unshare",
                                               "-m",
                                               "--propagation",
                                               "private",
                                               "/bin/sh",
                                               "-c",
                                               std::string(row.launcher) + R"( || exit 125
)" + row.runner + R"sh( "$0" "$@"; status=$?
[ -d "$VICTIM/keep" ] && touch "$RECORD/victim-kept"
[ -z "$(ls -A "$TMPDIR")" ] && touch "$RECORD/tmpdir-empty"
grep -qF " $TMPDIR/" /proc/self/mountinfo || touch "$RECORD/no-mount-left"
exit $status)sh"};
    const Outcome outcome =
        run_program(kStartup, fake(std::string(row.tool) + "\n" + kGood),
                    {{"VICTIM", victim.string()}, {"ABANDONED", abandoned.string()}}, launcher);
    expect_pass(outcome);
    EXPECT_TRUE(fs::exists(record_ / "victim-kept")) << "removal emptied a mounted directory";
    EXPECT_EQ(fs::exists(record_ / "tmpdir-empty"), row.gone_at_once) << outcome.output;
    EXPECT_EQ(fs::exists(record_ / "no-mount-left"), row.gone_at_once);
    if (row.note != nullptr) {
        EXPECT_THAT(
            outcome.output,
            testing::ContainsRegex("auto_pick_integration: note: scratch home " + tmpdir_.string() +
                                   "/auto_pick_integration-locked-[0-9a-f]{32} is left "
                                   "behind: " +
                                   row.note));
    } else {
        EXPECT_THAT(outcome.output, testing::Not(HasSubstr("is left behind")));
    }
    // With the namespace gone, what the mount hid is an abandoned home like any other.
    expect_pass(run_program(kStartup, fake(kGood)));  // and TearDown finds TMPDIR empty
}

// A directory bound from the home's own file system has the home's device number: only its
// mount id tells it apart.
constexpr const char* kBindInsideTheHome =
    R"(mkdir "$ZQT_HOME/bound" && mount --bind "$VICTIM" "$ZQT_HOME/bound")";

// The tool asks the launcher, which may mount, for a tmpfs inside its home, and waits for it.
constexpr const char* kAskForAMountInside =
    R"(echo "$ZQT_HOME/asked" > "$RECORD/mount-request"; read done < "$RECORD/mount-done")";
// Serves that request in the background, then starts the program without CAP_SYS_ADMIN.
constexpr const char* kServeAMount =
    R"({ read dir < "$RECORD/mount-request"; mkdir "$dir"; mount -t tmpfs tmpfs "$dir"; )"
    R"(echo done > "$RECORD/mount-done"; } & true)";
constexpr const char* kWithoutSysAdmin =
    "/usr/bin/setpriv --bounding-set=-sys_admin --inh-caps=-sys_admin";

// The program never unmounts: a home with something mounted at or inside it stays, with a note
// saying where and why, and the next run's sweep takes it once the mount is gone.
INSTANTIATE_TEST_SUITE_P(
    PrivateNamespace, MountTest,
    testing::Values(
        // Emptied through its descriptor beneath the mount, the home itself leaves nothing to
        // note.
        MountRow{"bind_mount_over_the_home", R"(mount --bind "$VICTIM" "$ZQT_HOME")", "true",
                 false},
        // Of the same file system: only its mount id keeps the sweep out of it.
        MountRow{"bind_mount_over_an_abandoned_home", ":", R"(mount --bind "$VICTIM" "$ABANDONED")",
                 false, nullptr, "", true},
        // A mount point refuses its removal: the sweep never enters it.
        MountRow{"bind_mount_inside_an_abandoned_home", ":",
                 R"(mkdir "$ABANDONED/bound" && mount --bind "$VICTIM" "$ABANDONED/bound")", false},
        MountRow{"bind_mount_inside_the_home_same_file_system", kBindInsideTheHome, "true", false,
                 "bound: a file system is mounted there"},
        MountRow{"bind_mount_inside_the_home_from_a_tmpfs", kBindInsideTheHome,
                 R"(mount -t tmpfs tmpfs "$VICTIM" && )"
                 R"(mkdir "$VICTIM/keep")",
                 false, "bound: a file system is mounted there"},
        MountRow{"tmpfs_mounted_inside_the_home",
                 R"(mkdir "$ZQT_HOME/t" && mount -t tmpfs tmpfs "$ZQT_HOME/t" && )"
                 R"(touch "$ZQT_HOME/t/file")",
                 "true", false, "t: a file system is mounted there"},
        MountRow{"tmpfs_inside_the_home_of_a_program_that_may_not_mount", kAskForAMountInside,
                 kServeAMount, false, "asked: a file system is mounted there", kWithoutSysAdmin}),
    row_name);

// Why immutable files cannot be made in `dir`; empty when they can.
std::string why_no_immutable_attribute(const fs::path& dir) {
    if (geteuid() != 0) return "needs root (CAP_LINUX_IMMUTABLE) to set the attributes";
    if (!fs::exists("/usr/bin/chattr")) return "chattr (e2fsprogs) is not installed";
    const fs::path probe = dir / "probe";
    test_support::write_file(probe, "");
    // NOLINTNEXTLINE(cert-env33-c): a fixed program by its full path
    if (std::system(("/usr/bin/chattr +i " + probe.string() + " 2>/dev/null").c_str()) != 0) {
        return "the file system of " + dir.string() + " has no immutable attribute";
    }
    // NOLINTNEXTLINE(cert-env33-c): a fixed program by its full path
    EXPECT_EQ(std::system(("/usr/bin/chattr -i " + probe.string()).c_str()), 0);
    return {};
}

// Lets go of the homes left in `tmpdir` with an immutable `file`, so that TearDown finds it empty.
void remove_immutable_homes(const fs::path& tmpdir, const std::string& file) {
    for (const auto& home : fs::directory_iterator(tmpdir)) {
        // NOLINTNEXTLINE(cert-env33-c): a fixed program by its full path
        EXPECT_EQ(
            std::system(("/usr/bin/chattr -i '" + (home.path() / file).string() + "'").c_str()), 0);
        fs::remove_all(home.path());
    }
}

// Files and directories the tool made immutable or append-only (chattr +i, +a) keep the home:
// the program never changes attributes. It says so, and leaves the rest to whoever runs it.
TEST_F(NothingLeftBehind, ImmutableAndAppendOnlyEntriesKeepTheHomeWithANote) {
    if (const std::string why = why_no_immutable_attribute(work_.path()); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const fs::path tool = fake(R"(set -e
cd "$ZQT_HOME"
touch file; chattr +i file
)" + kGood);
    const fs::path report = work_.path() / "report.xml";
    const Outcome outcome =
        run_program(kStartup, tool, {{"GTEST_OUTPUT", "xml:" + report.string()}});
    expect_pass(outcome);
    const std::string note =
        "/auto_pick_integration-locked-[0-9a-f]{32} is left "
        "behind: file: Operation not permitted";
    EXPECT_THAT(outcome.output,
                testing::ContainsRegex("note: scratch home " + tmpdir_.string() + note));
    // Where CI reads it: the report's note beside the pass.
    EXPECT_THAT(test_support::read_file(report),
                testing::ContainsRegex("name=\"note\" value=\"scratch home [^\"]*" + note));
    remove_immutable_homes(tmpdir_, "file");
}

// The names in the note are the tool's: on a terminal their controls are escaped, so that a
// name cannot erase the note or print a verdict of its own.
TEST_F(NothingLeftBehind, NoteOfAHomeLeftBehindEscapesTheToolsNamesOnATerminal) {
    if (const std::string why = why_no_immutable_attribute(work_.path()); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string name = "f\r\033[2K[  PASSED  ]";
    const fs::path tool = fake(R"(set -e
cd "$ZQT_HOME"
name=$(printf 'f\r\033[2K[  PASSED  ]')
touch "$name"; chattr +i "$name"
)" + kGood);
    const std::string console = console_on_terminal(kStartup, tool, {});
    EXPECT_THAT(console,
                HasSubstr("is left behind: f\\r\\x1b[2K[  PASSED  ]: Operation not permitted"));
    EXPECT_EQ(console.find('\033'), std::string::npos) << console;
    remove_immutable_homes(tmpdir_, name);
}

// A name for a cgroup of the test's own: a pid would repeat in another pid namespace, where a
// leftover of an interrupted run would then stand in the way.
std::string unique_cgroup_name() {
    std::random_device random;
    std::ostringstream name;
    name << "auto_pick_test-" << std::hex << random() << random();
    return name.str();
}

// Removes a cgroup of the test's own once its last process has gone (it may still be on its
// way out), 10 s at most.
void remove_cgroup(const fs::path& path) {
    for (int attempt = 0; attempt < 1000 && rmdir(path.c_str()) != 0 && errno == EBUSY; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A process that cannot end within the bound of an ending (one frozen by the cgroup freezer):
// the run still returns within that bound, and the case fails with its message; later cases go
// on as if it were not there. Thawed, the process ends at once: its SIGKILL is pending.
TEST_F(NothingLeftBehind, ProcessThatCannotEndFailsTheCaseWithinTheBound) {
    if (!AUTO_PICK_HAVE_CHILD_SUBREAPER) {
        GTEST_SKIP() << "no subreaper: what the tool leaves passes to init, and the end of a run "
                        "does not wait for it";
    }
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a freezer cgroup";
    const fs::path freezer = fs::path("/sys/fs/cgroup/freezer") / unique_cgroup_name();
    std::error_code error;
    if (!fs::create_directory(freezer, error) || error) {
        GTEST_SKIP() << "no cgroup v1 freezer to make a cgroup in: " << error.message();
    }
    // Thawed and removed however the test ends: what it held ends at once, its SIGKILL pending.
    const std::unique_ptr<const fs::path, void (*)(const fs::path*)> thaw(&freezer, [](auto* path) {
        try {
            test_support::write_file(*path / "freezer.state", "THAWED");
        } catch (const std::exception&) {
        }
        remove_cgroup(*path);
    });
    // Only the first run (the clear case's) leaves a process frozen.
    const fs::path tool = fake(R"(if mkdir "$RECORD/froze" 2>/dev/null; then
  sleep 1000 </dev/null >/dev/null 2>&1 &
  echo $! > "$FREEZER/cgroup.procs" && echo FROZEN > "$FREEZER/freezer.state"
fi
)" + kGood);
    // Under the guard's limit: a run that waited on past its bound would be killed there.
    const Outcome outcome = run_program("*", tool, {{"FREEZER", freezer.string()}}, kGuard);
    EXPECT_EQ(outcome.describe(), "exit code 1") << outcome.output;
    const std::string not_ended =
        "failed to run tavik plugin-session-start: ending it: a process it started did not end "
        "within 5 s of SIGKILL";
    EXPECT_THAT(outcome.output, HasSubstr(": Failure\n" + not_ended));
    // The later runs neither wait for it nor are failed for it.
    EXPECT_EQ(outcome.output.find(not_ended), outcome.output.rfind(not_ended)) << outcome.output;
    EXPECT_THAT(outcome.output,
                HasSubstr("[       OK ] auto_pick_integration." + std::string(kStartup)));
}

// ---- a tool flooding its outputs in a small memory cgroup ends as a clean failure --------------

// The test's own memory cgroup and the name of its limit file, where the hierarchy is mounted
// in the usual place: the v1 memory controller's under /sys/fs/cgroup/memory, else cgroup v2's
// at /sys/fs/cgroup; none elsewhere.
std::optional<std::pair<fs::path, std::string>> own_memory_cgroup() {
    std::istringstream lines(test_support::read_file("/proc/self/cgroup"));
    std::optional<std::pair<fs::path, std::string>> v2;
    for (std::string line; std::getline(lines, line);) {
        // hierarchy-id:controllers:path
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
        const std::string path = line.substr(second + 1);
        if (controllers.find(",memory,") != std::string::npos &&
            fs::exists("/sys/fs/cgroup/memory" + path)) {
            return std::pair{fs::path("/sys/fs/cgroup/memory" + path), "memory.limit_in_bytes"};
        }
        if (controllers == ",," && fs::exists("/sys/fs/cgroup/cgroup.controllers")) {
            v2 = std::pair{fs::path("/sys/fs/cgroup" + path), "memory.max"};
        }
    }
    return v2;
}

// A memory cgroup below the test's own, removed again once its processes have gone.
class MemoryCgroup {
  public:
    // Makes one limited to `limit` bytes; the reason the machine cannot, if it cannot.
    std::string make(unsigned long long limit) {
        if (geteuid() != 0) return "needs root to make a memory cgroup";
        const auto found = own_memory_cgroup();
        if (!found) return "no memory cgroup hierarchy is mounted under /sys/fs/cgroup";
        const auto& [own, limit_file] = *found;
        path_ = own / unique_cgroup_name();
        std::error_code error;
        if (!fs::create_directory(path_, error) || error) {
            path_.clear();
            return "cannot make a cgroup in " + own.string() + ": " + error.message();
        }
        try {
            if (!fs::exists(path_ / limit_file)) {
                // cgroup v2 gives a child the controller only where its parent enables it.
                test_support::write_file(own / "cgroup.subtree_control", "+memory");
            }
            test_support::write_file(path_ / limit_file, std::to_string(limit));
        } catch (const std::exception&) {
            return own.string() + " does not hand the memory controller to a child cgroup";
        }
        return {};
    }
    MemoryCgroup() = default;
    MemoryCgroup(const MemoryCgroup&) = delete;
    MemoryCgroup& operator=(const MemoryCgroup&) = delete;
    ~MemoryCgroup() {
        if (!path_.empty()) remove_cgroup(path_);
    }

    [[nodiscard]] fs::path procs() const { return path_ / "cgroup.procs"; }

  private:
    fs::path path_;
};

struct MemoryRow {
    const char* name;
    const char* report;  // "xml", "json", or "" for none
};

class MemoryCgroupTest : public NothingLeftBehind, public testing::WithParamInterface<MemoryRow> {};

// The default capture limit fits a small machine: in a 256 MiB cgroup a flood fails its case
// with the limit, and all four cases failing with both streams exactly at it show everything,
// in the report too, where the out-of-memory killer would otherwise end the program (status
// 137) or leave an empty report.
TEST_P(MemoryCgroupTest, FloodAndStreamsAtTheLimitFailCleanlyWithTheirReport) {
    constexpr unsigned long long kLimit = 256ULL << 20;
    MemoryCgroup cgroup;
    if (const std::string why = cgroup.make(kLimit); !why.empty()) GTEST_SKIP() << why;
    const MemoryRow& row = GetParam();
    if (kSanitized) {
        GTEST_SKIP()
            << "a sanitizer runtime's own memory (shadow, redzones, quarantine) is outside "
               "what the capture limit leaves for a failure and its report";
    }
    const fs::path report = work_.path() / (std::string("report.") + row.report);
    const std::vector<EnvChange> env = {
        {"CGROUP_PROCS", cgroup.procs().string()},
        {"REPORT", *row.report == '\0' ? "" : std::string(row.report) + ":" + report.string()},
        {"TAVIK_CAPTURE_LIMIT", std::nullopt}};
    const std::vector<std::string> launcher = {
        "/bin/sh", "-c",
        R"(echo $$ > "$CGROUP_PROCS" && exec "$0" "$@" ${REPORT:+"--gtest_output=$REPORT"})"};

    const Outcome flooded = run_program(kStartup, fake("cat >/dev/null; exec yes"), env, launcher);
    EXPECT_EQ(flooded.describe(), "exit code 1") << flooded.output.substr(0, 2000);
    std::smatch limit;
    const std::regex said("standard output went past the capture limit of ([0-9]+) bytes");
    ASSERT_TRUE(std::regex_search(flooded.output, limit, said)) << flooded.output.substr(0, 2000);
    const unsigned long long bytes = std::stoull(limit[1]);
    EXPECT_EQ(bytes, kDefaultCaptureLimit);
    if (*row.report != '\0') {
        EXPECT_THAT(test_support::read_file(report), HasSubstr(limit[0].str()));
    }

    // Both streams exactly at the limit fit, in every case of one run: each fails on them, the
    // startup case showing both, and GoogleTest keeps every message until its report.
    const std::string at = std::to_string(bytes);
    const Outcome at_limit = run_program(
        "*",
        fake("cat >/dev/null; { printf '<zqt-live-auto-pick>'; head -c $((" + at +
             " - 20)) /dev/zero | tr '\\0' o; }; head -c " + at + " /dev/zero | tr '\\0' e >&2"),
        env, launcher);
    EXPECT_EQ(at_limit.describe(), "exit code 1") << at_limit.output.substr(0, 2000);
    EXPECT_THAT(at_limit.output, HasSubstr("[  FAILED  ] 4 tests, listed below:"));
    // Each stream's first and last kShownEnd bytes, with the count between, `nl` a line feed as
    // the text writes it. Found, not matched: a failure would print megabytes.
    const auto shows_both = [&](const std::string& text, const std::string& nl) {
        const std::string not_shown =
            nl + "[... " + std::to_string(bytes - 2 * kShownEnd) + " bytes not shown; ";
        return text.find("got stdout:" + nl + "<zqt-live-auto-pick>" +
                         std::string(kShownEnd - 20, 'o') + not_shown) != std::string::npos &&
               text.find(" ...]" + nl + std::string(kShownEnd, 'o') + nl + "stderr:" + nl +
                         std::string(kShownEnd, 'e') + not_shown) != std::string::npos &&
               text.find(" ...]" + nl + std::string(kShownEnd, 'e')) != std::string::npos;
    };
    EXPECT_TRUE(shows_both(at_limit.output, "\n")) << at_limit.output.substr(0, 2000);
    if (*row.report != '\0') {
        const std::string written = test_support::read_file(report);
        EXPECT_TRUE(shows_both(written, std::string_view(row.report) == "json" ? "\\n" : "\n"))
            << "a report of " << written.size() << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Of256MiB, MemoryCgroupTest,
                         testing::Values(MemoryRow{"without_a_report", ""},
                                         MemoryRow{"with_an_xml_report", "xml"},
                                         MemoryRow{"with_a_json_report", "json"}),
                         row_name);

// ---- a home half made goes too -----------------------------------------------------------------

struct HalfMade {
    const char* name;
    const char* inject;   // what strace does to the program's first call of the kind
    const char* outcome;  // how the program ends
    const char* error;    // what the failure says after the home's name, if it fails
};

class HalfMadeTest : public NothingLeftBehind, public testing::WithParamInterface<HalfMade> {};

TEST_P(HalfMadeTest, IsRemovedAndNamedByTheHomesPath) {
    if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
    const HalfMade& row = GetParam();
    const std::string call = std::string(row.inject).substr(0, std::string(row.inject).find(':'));
    // LeakSanitizer cannot work in a traced process and would end a sanitized program by SIGABRT.
    const Outcome outcome =
        run_program(kStartup, fake(kGood), {{"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1"}},
                    {"/usr/bin/strace", "-f", "-o", "/dev/null", "-e", "trace=" + call, "-e",
                     "inject=" + std::string(row.inject) + ":when=1"});
    ASSERT_EQ(outcome.describe(), row.outcome) << outcome.output;
    if (row.error != nullptr) {
        // The home's own path, not the name it is made under.
        EXPECT_THAT(outcome.output, testing::ContainsRegex(
                                        "cannot create scratch home " + tmpdir_.string() +
                                        "/auto_pick_integration-locked-[0-9a-f]{32}: " + row.error))
            << outcome.output;
        return;  // and TearDown finds TMPDIR empty
    }
    // Killed while the home was being made: only a later run can remove it.
    ASSERT_EQ(std::distance(fs::directory_iterator(tmpdir_), fs::directory_iterator()), 1);
    EXPECT_THAT(fs::directory_iterator(tmpdir_)->path().string(), EndsWith(".new"));
    expect_pass(run_program(kStartup, fake(kGood)));  // and TearDown finds TMPDIR empty
}

INSTANTIATE_TEST_SUITE_P(
    Injected, HalfMadeTest,
    testing::Values(
        // Whichever call the rename takes: renameat2 where RENAME_NOREPLACE exists, else rename.
        HalfMade{"killed_before_the_rename", "rename,renameat,renameat2:signal=KILL",
                 "killed by signal 9 (SIGKILL)", nullptr},
        HalfMade{"lock_refused", "flock:error=ENOLCK", "exit code 1", "No locks available"},
        HalfMade{"rename_refused", "rename,renameat,renameat2:error=EACCES", "exit code 1",
                 "Permission denied"}),
    row_name);

// ---- a kept home's script is a file of the program's own ----------------------------------------

// What the tool leaves under the name of the script a kept home gets: it is never written through.
struct LeftAtTheScript {
    std::string name;
    std::string leave;
};

class KeptScriptTest : public NothingLeftBehind,
                       public testing::WithParamInterface<LeftAtTheScript> {};

TEST_P(KeptScriptTest, IsANewFileOfItsOwn) {
    const fs::path outside = work_.path() / "outside";
    test_support::write_file(outside, "outside\n");
    fs::permissions(outside, fs::perms::owner_read | fs::perms::owner_write);
    // It prints nothing: the startup case fails, and its home is kept.
    const fs::path tool = fake(GetParam().leave + "\ncat >/dev/null");
    const Outcome outcome = run_program(
        kStartup, tool, {{"OUTSIDE", outside.string()}, {"TAVIK_KEEP_FAILED_HOMES", "1"}}, kGuard);
    EXPECT_EQ(outcome.describe(), "exit code 1") << outcome.output;
    EXPECT_EQ(test_support::read_file(outside), "outside\n");
    EXPECT_EQ(fs::status(outside).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    int kept = 0;
    for (const auto& home : fs::directory_iterator(tmpdir_)) {
        ++kept;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(home.path() / "rerun.sh")));
        EXPECT_THAT(test_support::read_file(home.path() / "rerun.sh"),
                    testing::StartsWith("#!/bin/sh\n"));
        fs::remove_all(home.path());  // so that TearDown finds TMPDIR empty
    }
    EXPECT_EQ(kept, 1);
}

INSTANTIATE_TEST_SUITE_P(
    LeftByTheTool, KeptScriptTest,
    testing::Values(LeftAtTheScript{"a_hard_link_to_a_file_elsewhere",
                                    R"(ln "$OUTSIDE" "$ZQT_HOME/rerun.sh")"},
                    LeftAtTheScript{"a_symbolic_link", R"(ln -s "$OUTSIDE" "$ZQT_HOME/rerun.sh")"},
                    LeftAtTheScript{"a_fifo", R"(mkfifo "$ZQT_HOME/rerun.sh")"}),
    row_name);

// Only an empty value and "0" leave keeping off.
TEST_F(NothingLeftBehind, FailedHomesAreKeptForAnyValueButEmptyAndZero) {
    const std::vector<std::pair<std::string, bool>> rows = {
        {"0", false}, {"", false}, {"1", true}, {"yes", true}};
    for (const auto& [value, keeps] : rows) {
        SCOPED_TRACE("TAVIK_KEEP_FAILED_HOMES=" + value);
        // It prints nothing: the startup case fails.
        const Outcome outcome =
            run_program(kStartup, fake("cat >/dev/null"), {{"TAVIK_KEEP_FAILED_HOMES", value}});
        EXPECT_EQ(outcome.describe(), "exit code 1") << outcome.output;
        EXPECT_EQ(std::distance(fs::directory_iterator(tmpdir_), fs::directory_iterator()),
                  keeps ? 1 : 0);
        for (const auto& home : fs::directory_iterator(tmpdir_)) fs::remove_all(home.path());
    }
}

// Kept homes do not pile up: of one case's, the three newest stay, and another case's stay too.
TEST_F(NothingLeftBehind, KeptHomesOfACaseAreItsThreeNewest) {
    const auto kept_by = [](const Outcome& outcome) {
        const std::string mark = "home kept; rerun the tool by hand: ";
        const std::size_t at = outcome.output.find(mark);
        if (at == std::string::npos) return fs::path();
        const std::size_t end = outcome.output.find('\n', at);
        return fs::path(outcome.output.substr(at + mark.size(), end - at - mark.size()))
            .parent_path();
    };
    const std::vector<EnvChange> keep = {{"TAVIK_KEEP_FAILED_HOMES", "1"}};
    // The veyra case fails on an announcement, the startup case on silence.
    const fs::path other = kept_by(run_program("rejects_veyra_*", fake(kGood), keep));
    std::vector<fs::path> startup;
    startup.reserve(5);
    for (int run = 0; run < 5; ++run)
        startup.push_back(kept_by(run_program(kStartup, fake("cat >/dev/null"), keep)));
    std::set<fs::path> left;
    for (const auto& home : fs::directory_iterator(tmpdir_)) left.insert(home.path());
    EXPECT_EQ(left, (std::set<fs::path>{other, startup[2], startup[3], startup[4]}));
    for (const fs::path& home : left) fs::remove_all(home);  // so that TearDown finds TMPDIR empty
}

// What `command`, run by /bin/sh, writes to its standard output.
std::string shell_output(const std::string& command) {
    // NOLINTNEXTLINE(cert-env33-c): the script is run as a user runs it, through a shell
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string output;
    std::array<char, 4096> chunk{};
    while (pipe && std::fgets(chunk.data(), chunk.size(), pipe.get()) != nullptr) {
        output += chunk.data();
    }
    return output;
}

// Directories that only have a kept home's name (future ones of the case, another user's as in a
// shared /tmp, or the user's own without the mark) are never counted nor removed: the home just
// kept stays, and so do they.
TEST_F(NothingLeftBehind, PlantedKeptHomesNeitherCountNorGo) {
    std::vector<fs::path> planted;
    for (int i = 0; i < 5; ++i) {
        planted.push_back(tmpdir_ /
                          ("auto_pick_integration-kept-" + std::string(kStartup) + "-" +
                           std::string(20, '9') + "-" + std::string(31, 'a') + std::to_string(i)));
        fs::create_directories(planted.back() / "inside");
    }
    // Two another user's, where this test may hand them over; the rest the user's own, without
    // the mark.
    for (std::size_t i = 0; i < 2; ++i) (void)!chown(planted[i].c_str(), 4242, 4242);
    const Outcome outcome =
        run_program(kStartup, fake("cat >/dev/null"), {{"TAVIK_KEEP_FAILED_HOMES", "1"}});
    const std::string said = "home kept; rerun the tool by hand: ";
    const std::size_t at = outcome.output.find(said);
    ASSERT_NE(at, std::string::npos) << outcome.output;
    const fs::path script(
        outcome.output.substr(at + said.size(), outcome.output.find('\n', at) - at - said.size()));
    EXPECT_TRUE(fs::is_regular_file(script)) << "said kept, but gone: " << script;
    for (const fs::path& dir : planted) EXPECT_TRUE(fs::exists(dir / "inside")) << dir;
    for (const auto& entry : fs::directory_iterator(tmpdir_)) fs::remove_all(entry.path());
}

// rerun.sh runs only in its own kept home: a copy elsewhere (the home's parent, a user's ~)
// changes nothing there and says where it belongs.
TEST_F(NothingLeftBehind, ACopiedRerunScriptChangesNothingWhereItIsCopied) {
    const Outcome outcome =
        run_program(test_support::kClear, fake("cat >/dev/null; echo '<zqt-live-auto-pick>'"),
                    {{"TAVIK_KEEP_FAILED_HOMES", "1"}});
    const std::string said = "home kept; rerun the tool by hand: ";
    const std::size_t at = outcome.output.find(said);
    ASSERT_NE(at, std::string::npos) << outcome.output;
    const fs::path script(
        outcome.output.substr(at + said.size(), outcome.output.find('\n', at) - at - said.size()));
    const fs::path elsewhere = work_.path() / "elsewhere";
    fs::create_directories(elsewhere / "tavikery" / "mine");
    fs::copy_file(script, elsewhere / "rerun.sh");
    const std::string by_hand = shell_output(
        "HOME=/nowhere sh " + (elsewhere / "rerun.sh").string() + " 2>&1; echo status $?");
    EXPECT_EQ(by_hand, "rerun.sh belongs in " + script.parent_path().string() +
                           ", a kept home of auto_pick_integration; it changes nothing "
                           "elsewhere\nstatus 2\n");
    EXPECT_TRUE(fs::exists(elsewhere / "tavikery" / "mine"));
    // In its own home it runs the tool.
    EXPECT_THAT(shell_output("sh " + script.string()), HasSubstr("<zqt-live-auto-pick>"));
    for (const auto& entry : fs::directory_iterator(tmpdir_)) fs::remove_all(entry.path());
}

// ---- a home moved away by its tool is emptied where it is now, and stays ----------------------

struct MovedHome {
    const char* name;
    const char* move;  // the tool's move of its home, to $MOVED (outside TMPDIR) or within TMPDIR
    const char* now;   // where the home is then, below $MOVED or TMPDIR
};

class MovedHomeTest : public NothingLeftBehind, public testing::WithParamInterface<MovedHome> {};

// Only its descriptor still leads to it: emptied through that, and left, since removing it by a
// name found now would trust a name.
TEST_P(MovedHomeTest, IsEmptiedWhereItIsNow) {
    const fs::path moved = work_.path() / "moved";
    fs::create_directory(moved);
    const fs::path tool = fake(R"(mkdir "$ZQT_HOME/sub"; touch "$ZQT_HOME/sub/file"
)" + std::string(GetParam().move) +
                               "\n" + kGood);
    expect_pass(run_program(kStartup, tool, {{"MOVED", moved.string()}}));
    const fs::path now =
        std::string_view(GetParam().now) == "moved" ? moved / "home" : tmpdir_ / "renamed";
    EXPECT_TRUE(fs::is_directory(now) && fs::is_empty(now));
    fs::remove(now);  // so that TearDown finds TMPDIR empty
}

INSTANTIATE_TEST_SUITE_P(
    ByItsTool, MovedHomeTest,
    testing::Values(MovedHome{"out_of_tmpdir", R"(mv "$ZQT_HOME" "$MOVED/home")", "moved"},
                    MovedHome{"renamed_within_tmpdir", R"(mv "$ZQT_HOME" "$TMPDIR/renamed")",
                              "tmpdir"}),
    row_name);

}  // namespace
