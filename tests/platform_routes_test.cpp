// The small calls that have a Linux route and a portable one; the suite runs once per route
// (make test, make portable), so each test here checks whichever this build took.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <string>

#include "interruption.hpp"
#include "process_environment.hpp"

using namespace auto_pick;

namespace {

TEST(SignalAbbreviationTest, NamesTheSignalsACaseCanMeet) {
    const std::array<std::pair<int, std::string>, 8> named = {{{SIGHUP, "HUP"},
                                                               {SIGINT, "INT"},
                                                               {SIGKILL, "KILL"},
                                                               {SIGSEGV, "SEGV"},
                                                               {SIGPIPE, "PIPE"},
                                                               {SIGTERM, "TERM"},
                                                               {SIGABRT, "ABRT"},
                                                               {SIGCHLD, "CHLD"}}};
    for (const auto& [sig, name] : named) {
        const char* abbreviation = signal_abbreviation(sig);
        // Must be fatal: the next check compares the pointer with a std::string, which would read
        // through null.
        ASSERT_NE(abbreviation, nullptr) << sig;
        EXPECT_EQ(abbreviation, name) << sig;
    }
    // Numbers that name no signal, whether zero, negative or far too large, give nullptr and not a
    // placeholder text.
    EXPECT_EQ(signal_abbreviation(0), nullptr);
    EXPECT_EQ(signal_abbreviation(-1), nullptr);
    EXPECT_EQ(signal_abbreviation(4096), nullptr);
}

TEST(CloexecPipeTest, BothEndsCloseOnExecAndBlockOnlyWhenAsked) {
    for (const bool nonblocking : {false, true}) {
        // Starts as -1, which is no valid descriptor, so the checks below can pass only on ends
        // the call filled in.
        std::array<int, 2> ends{-1, -1};
        ASSERT_EQ(make_cloexec_pipe(ends, nonblocking), 0);
        for (const int end : ends) {
            // Close-on-exec is a descriptor flag (F_GETFD) while O_NONBLOCK is a file status flag
            // (F_GETFL), so each end is asked twice. The second check also fails when the flag is
            // set without being asked for.
            EXPECT_NE(fcntl(end, F_GETFD) & FD_CLOEXEC, 0) << end;
            EXPECT_EQ((fcntl(end, F_GETFL) & O_NONBLOCK) != 0, nonblocking) << end;
        }
        // A pipe, end to end.
        const char sent = 'x';
        char received = 0;
        // One byte fits the empty pipe's buffer, so a single thread can write and then read it
        // back without blocking, even in the blocking pass. Index 1 is the write end and index 0
        // the read end.
        EXPECT_EQ(write(ends[1], &sent, 1), 1);
        EXPECT_EQ(read(ends[0], &received, 1), 1);
        EXPECT_EQ(received, sent);
        close(ends[0]);
        close(ends[1]);
    }
}

TEST(RunningProgramTest, IsThisTestProgram) {
    const std::filesystem::path self = running_program();
    EXPECT_TRUE(self.is_absolute()) << self;
    EXPECT_EQ(self.filename(), "process_tests");
    EXPECT_TRUE(std::filesystem::is_regular_file(self)) << self;
}

}  // namespace
