// The cases' frame in-process against fake tools: what a case leaves behind in the test process,
// passed or failed, and case bodies on many threads at once.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "case_fixture.hpp"
#include "hook_contract.hpp"
#include "scratch_home.hpp"
#include "test_support.hpp"

using namespace auto_pick;

namespace {

using test_support::kGoodLine;

namespace fs = std::filesystem;
using test_support::ScopedEnv;

// One case run in-process as GoogleTest runs a case of the program: the fixture's SetUp, `body`
// (what a case's body does with the fixture), then its TearDown.
class Frame : public auto_pick_integration {
  public:
    using Body = std::function<void(Frame&)>;
    explicit Frame(Body body) : body_(std::move(body)) {}

    // The failure the case reported, if any.
    std::optional<std::string> go() {
        return test_support::failure_in([this] {
            try {
                SetUp();
                TestBody();
            } catch (const testing::AssertionException&) {  // NOLINT(bugprone-empty-catch)
            }
            TearDown();
        });
    }

    using auto_pick_integration::err;
    using auto_pick_integration::expect_absent;
    using auto_pick_integration::out;
    using auto_pick_integration::run;
    using auto_pick_integration::seed_live_record;

  private:
    void TestBody() override { body_(*this); }
    Body body_;
};

// Bodies as the silent cases' and the clear case's.
void silent_startup(Frame& frame) {
    frame.run(STARTUP_PAYLOAD);
    frame.expect_absent(frame.out(), AUTO_PICK_TAG, "must NOT emit <zqt-live-auto-pick>");
}

void clear_with_record(Frame& frame) {
    frame.seed_live_record(CLEAR_TAVIK_ID, FIXED_SESSION_ID);
    frame.run(clear_payload(FIXED_SESSION_ID), {{"ZQT_TRAMPOLINE_GUARD", "1"}});
    frame.expect_absent(frame.err(), "auto-pick", "must be SILENT on auto-pick stderr");
}

struct Outcome {
    std::optional<std::string> failure;
    std::optional<std::string> zqt_home_after;
};

class ScenarioTest : public testing::TestWithParam<std::optional<std::string>> {
  protected:
    ScenarioTest() { fs::create_directory(tmpdir_); }

    Outcome run_case(const Frame::Body& body, std::string_view fake_body) {
        const ScopedEnv bin("TAVIK_BIN",
                            test_support::write_script(work_.path() / "tool", fake_body).string());
        const ScopedEnv tmp("TMPDIR", tmpdir_.string());
        const ScopedEnv home("ZQT_HOME", GetParam());
        Outcome outcome;
        outcome.failure = Frame(body).go();
        if (const char* value = std::getenv("ZQT_HOME")) outcome.zqt_home_after = value;
        return outcome;
    }

    ScratchHome work_ = make_scratch_home();
    fs::path tmpdir_ = work_.path() / "tmp";
};

TEST_P(ScenarioTest, RestoresZqtHomeAndRemovesTheScratchHomeEitherWay) {
    const std::string good = "printf '%s\\n' '" + std::string(kGoodLine) + "'";
    const Outcome failed = run_case(silent_startup, good);
    EXPECT_THAT(failed.failure, testing::Optional(testing::StartsWith(
                                    "must NOT emit <zqt-live-auto-pick>; got stdout:\n")));
    EXPECT_EQ(failed.zqt_home_after, GetParam());
    EXPECT_TRUE(fs::is_empty(tmpdir_));

    // The lock was given back: the next case takes it and runs normally.
    const Outcome passed = run_case(clear_with_record, "exit 9");
    EXPECT_EQ(passed.failure, std::nullopt);
    EXPECT_EQ(passed.zqt_home_after, GetParam());
    EXPECT_TRUE(fs::is_empty(tmpdir_));
}

INSTANTIATE_TEST_SUITE_P(ZqtHomeAbsentOrSet, ScenarioTest,
                         testing::Values(std::nullopt, std::string("/original/home")));

TEST(ScenarioFaultTest, NoScratchHomeFailsTheCaseWithTheUnderlyingError) {
    const ScratchHome work = make_scratch_home();
    test_support::write_file(work.path() / "not-a-dir", "");
    const ScopedEnv tmp("TMPDIR", (work.path() / "not-a-dir").string());
    EXPECT_THAT(Frame(silent_startup).go(),
                testing::Optional(testing::HasSubstr("Not a directory")))
        << "the case ran without a scratch home";
    // Released on the way out: taking the lock again does not block.
    const EnvironmentLockHolder lock = acquire_environment_lock();
}

// ---- the environment lock under contention ------------------------------------------------

// This process as one probe tool found it while its case was running.
struct Sighting {
    std::string tool_home;                // the home the case handed its tool
    std::optional<std::string> zqt_home;  // ZQT_HOME in this process at that moment
    bool home_exists = false;
    bool overlapped = false;  // another tool arrived while this one was still running
};

[[noreturn]] void system_error(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// ZQT_HOME as this process has it now. Called while a case body waits for its tool: the read
// follows that body's setenv through the tool process and the socket, an order the thread
// sanitizer cannot see, so this one read goes uninstrumented (byte by byte through a volatile
// pointer, which no instrumented strlen replaces). Bodies racing one another stay visible to it.
__attribute__((no_sanitize("thread"))) std::optional<std::string> current_zqt_home() {
    const char* value = std::getenv("ZQT_HOME");
    if (value == nullptr) return std::nullopt;
    std::string copy;
    for (const volatile char* p = value; *p != '\0'; ++p) copy += *p;
    return copy;
}

// Serves the probe tools one at a time on a Unix socket. Each tool waits for the reply, so its
// case's body is blocked in the run while this thread looks at the process environment.
class ProbeObserver {
  public:
    explicit ProbeObserver(const fs::path& socket_path) {
        sockaddr_un address{};
        if (socket_path.native().size() >= sizeof address.sun_path) {
            throw std::length_error("socket path too long (set a shorter TMPDIR): " +
                                    socket_path.string());
        }
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
        if (listener_ < 0 ||
            bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, SOMAXCONN) != 0 || pipe2(stop_.data(), O_CLOEXEC) != 0) {
            system_error("cannot listen for probe tools");
        }
        thread_ = std::thread([this] { serve(); });
    }
    ProbeObserver(const ProbeObserver&) = delete;
    ProbeObserver& operator=(const ProbeObserver&) = delete;
    ~ProbeObserver() {
        stop();
        for (const int fd : {listener_, stop_[0], stop_[1]}) close(fd);
    }

    // Ends the service once every tool so far is answered; what it saw, in order.
    std::vector<Sighting> stop() {
        if (thread_.joinable()) {
            const char byte = 0;
            (void)write(stop_[1], &byte, 1);
            thread_.join();
        }
        return sightings_;
    }

  private:
    void serve() {
        while (true) {
            std::array<pollfd, 2> fds = {pollfd{listener_, POLLIN, 0}, pollfd{stop_[0], POLLIN, 0}};
            if (poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents != 0) {
                const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection >= 0) {
                    sightings_.push_back(answer(connection));
                    close(connection);
                }
            } else if (fds[1].revents != 0) {
                return;
            }
        }
    }

    Sighting answer(int connection) const {
        std::string home;
        char byte = 0;
        while (read(connection, &byte, 1) == 1 && byte != '\n') home += byte;
        Sighting sighting;
        sighting.tool_home = home;
        sighting.zqt_home = current_zqt_home();
        std::error_code error;
        sighting.home_exists = fs::is_directory(home, error);
        (void)write(connection, "k", 1);
        // The tool's end closes when it exits; a connection arriving before that means two
        // tools, and so two case bodies, at once.
        bool watch_listener = true;
        while (true) {
            std::array<pollfd, 2> fds = {pollfd{connection, POLLIN, 0},
                                         pollfd{watch_listener ? listener_ : -1, POLLIN, 0}};
            if (poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents != 0) {
                if (read(connection, &byte, 1) <= 0) return sighting;
            } else if (fds[1].revents != 0) {
                sighting.overlapped = true;
                watch_listener = false;
            }
        }
    }

    int listener_ = -1;
    std::array<int, 2> stop_ = {-1, -1};
    std::thread thread_;
    std::vector<Sighting> sightings_;
};

TEST(EnvironmentLockContentionTest, CaseBodiesNeverOverlapAndEachSeesItsOwnHome) {
    constexpr std::size_t kThreads = 8;
    constexpr std::size_t kRounds = 8;
    const std::array<Frame::Body, 4> cases = {
        clear_with_record, [](Frame& frame) { frame.run(STARTUP_PAYLOAD); },
        [](Frame& frame) {
            frame.run(STARTUP_PAYLOAD, {{"TAVIK_HANDOFF_CHILD", "1"}});
        },
        [](Frame& frame) { frame.run(WRAPPER_STARTUP_PAYLOAD); }};

    // qemu-user turns vfork into fork, and a forked child of this many-threaded process now
    // and then hangs inside the emulator before it reaches exec (seen about once in five runs).
    const std::string_view emulator = TARGET_EMULATOR;
    if (!emulator.empty()) {
        GTEST_SKIP() << "under " << emulator << " a child of many threads may hang in the emulator";
    }
    const ScratchHome work = make_scratch_home();
    const fs::path tmpdir = work.path() / "tmp";
    fs::create_directory(tmpdir);
    const ScopedEnv bin("TAVIK_BIN", LOCK_PROBE_TOOL);
    const ScopedEnv runner(kRunnerVariable, std::nullopt);
    const ScopedEnv tmp("TMPDIR", tmpdir.string());
    const ScopedEnv home("ZQT_HOME", "/original/home");
    const ScopedEnv good("GOOD_LINE", kGoodLine);
    const ScopedEnv socket_name("LOCK_PROBE_SOCKET", (work.path() / "probe").string());
    ProbeObserver observer(work.path() / "probe");

    // Made and destroyed on this thread: a GoogleTest test saves and restores GoogleTest's flags
    // as it is made and destroyed.
    std::vector<std::unique_ptr<Frame>> frames;
    for (std::size_t at = 0; at < kThreads * kRounds * cases.size(); ++at) {
        const std::size_t t = at / (kRounds * cases.size());
        const std::size_t round = at / cases.size() % kRounds;
        frames.push_back(std::make_unique<Frame>(cases[(t + round + at) % cases.size()]));
    }
    std::mutex failures_mutex;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t i = 0; i < kRounds * cases.size(); ++i) {
                if (std::optional<std::string> failure =
                        frames[t * kRounds * cases.size() + i]->go()) {
                    const std::lock_guard lock(failures_mutex);
                    failures.push_back(std::move(*failure));
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    const std::vector<Sighting> sightings = observer.stop();

    EXPECT_THAT(failures, testing::IsEmpty())
        << "cases run from many threads at once failed: the environment lock must keep their "
           "bodies apart";
    ASSERT_EQ(sightings.size(), kThreads * kRounds * cases.size())
        << "not every case body ran its tool once";
    std::set<std::string> homes;
    int overlaps = 0;
    int foreign_homes = 0;
    int missing_homes = 0;
    for (const Sighting& sighting : sightings) {
        overlaps += sighting.overlapped ? 1 : 0;
        foreign_homes += sighting.zqt_home != sighting.tool_home ? 1 : 0;
        missing_homes += sighting.home_exists ? 0 : 1;
        homes.insert(sighting.tool_home);
    }
    EXPECT_EQ(overlaps, 0) << "case bodies ran at the same time: the environment lock must "
                              "keep them apart across threads";
    EXPECT_EQ(foreign_homes, 0) << "ZQT_HOME named another case's home during a run";
    EXPECT_EQ(missing_homes, 0) << "a case's scratch home was gone during its run";
    EXPECT_EQ(homes.size(), sightings.size()) << "two cases shared a scratch home";
    EXPECT_STREQ(std::getenv("ZQT_HOME"), "/original/home")
        << "ZQT_HOME must be back as it was once every case has ended";
    EXPECT_TRUE(fs::is_empty(tmpdir)) << "a case left its scratch home behind";
}

}  // namespace
