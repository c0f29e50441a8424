#pragma once

// The built program run as a user runs it, against a tool of the test's choosing: the fixture
// of the suites that observe it from outside.

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#endif

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "process_environment.hpp"
#include "scratch_home.hpp"
#include "test_support.hpp"
#include "tool_command.hpp"
#include "tool_run.hpp"

namespace test_support {

using namespace auto_pick;

struct ProgramRun {
    ExitStatus status;
    std::string output;  // standard output then standard error, as the program wrote them
};

// The program's output as it wrote it. On Windows its standard streams are in text mode, which
// puts a carriage return before every line feed; taking exactly that one away leaves the tool's
// own carriage returns, which the messages show, in place.
inline std::string as_written(std::string output) {
#ifdef _WIN32
    std::string written;
    written.reserve(output.size());
    for (std::size_t i = 0; i < output.size(); ++i) {
        if (output[i] == '\r' && i + 1 < output.size() && output[i + 1] == '\n') continue;
        written += output[i];
    }
    return written;
#else
    return output;
#endif
}

#ifndef _WIN32
// `strings` as exec takes them: pointers to each, then a null pointer.
inline std::vector<char*> c_strings(const std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (const std::string& text : strings) pointers.push_back(const_cast<char*>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// Starts a job of its own, as a shell does: in a process group of its own, `defaults` at their
// default action, no signal blocked.
inline void job_attributes(posix_spawnattr_t& attr, const sigset_t& defaults) {
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

// Runs `argv` with `environment` as a user's shell would, with the test's own posix_spawn (not the
// program's runner, which it observes): every signal at its default, none blocked, input from
// the null device, both outputs drained until they end. A run not over within `limit` fails the
// test and is killed.
inline ProgramRun spawn_and_capture(const std::vector<std::string>& argv,
                                    const std::vector<std::string>& environment,
                                    std::chrono::seconds limit) {
    const std::vector<char*> argv_ptrs = c_strings(argv);
    const std::vector<char*> env_ptrs = c_strings(environment);
    std::array<std::array<int, 2>, 2> pipes{};
    for (auto& ends : pipes) {
        if (pipe2(ends.data(), O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipes[0][1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipes[1][1], STDERR_FILENO);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_t attr;
    job_attributes(attr, all);
    pid_t pid = -1;
    const int error =
        posix_spawnp(&pid, argv_ptrs[0], &actions, &attr, argv_ptrs.data(), env_ptrs.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    for (auto& ends : pipes) close(ends[1]);
    std::array<std::string, 2> captured;
    const auto until = std::chrono::steady_clock::now() + limit;
    std::array<pollfd, 2> fds = {pollfd{pipes[0][0], POLLIN, 0}, pollfd{pipes[1][0], POLLIN, 0}};
    while (error == 0 && (fds[0].fd >= 0 || fds[1].fd >= 0)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0 ||
            poll(fds.data(), fds.size(), static_cast<int>(left.count())) == 0) {
            ADD_FAILURE() << "the program did not end within " << limit.count() << " s";
            kill(-pid, SIGKILL);
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            std::array<char, 65536> chunk{};
            const ssize_t n = read(fds[i].fd, chunk.data(), chunk.size());
            if (n > 0) {
                captured[i].append(chunk.data(), static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
            }
        }
    }
    for (auto& ends : pipes) close(ends[0]);
    if (error != 0) throw std::runtime_error("cannot start " + argv[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {ExitStatus{status}, captured[0] + captured[1]};
}

struct Outcome {
    int wait_status = 0;
    std::string output;  // standard output and error, interleaved as written

    [[nodiscard]] std::string describe() const { return ExitStatus{wait_status}.describe(); }
};

// A run of the built program, started in a process group of its own like a job of a shell.
class ProgramProcess {
  public:
    ProgramProcess(const std::vector<std::string>& argv, const std::vector<EnvChange>& env,
                   const std::filesystem::path& output, const std::filesystem::path& cwd)
        : output_(output) {
        const std::vector<std::string> environment = child_environment(environment_entries(), env);
        const std::vector<char*> argv_ptrs = c_strings(argv);
        const std::vector<char*> env_ptrs = c_strings(environment);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        sigset_t defaults;
        sigemptyset(&defaults);
        for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE}) sigaddset(&defaults, sig);
        posix_spawnattr_t attr;
        job_attributes(attr, defaults);
        const int error =
            posix_spawn(&pid_, argv_ptrs[0], &actions, &attr, argv_ptrs.data(), env_ptrs.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (error != 0) throw std::runtime_error("cannot start " + argv[0]);
    }
    ProgramProcess(const ProgramProcess&) = delete;
    ProgramProcess& operator=(const ProgramProcess&) = delete;
    ~ProgramProcess() {
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            (void)finish();
        }
    }

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }

    // With a `guard` (for the test itself, not a measure), a program that has not ended by then
    // fails the test and is killed with its process group.
    Outcome finish(std::optional<std::chrono::seconds> guard = std::nullopt) {
        if (guard) {
            const int exit_watch = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
            pollfd ended{exit_watch, POLLIN, 0};
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*guard).count();
            if (exit_watch >= 0 && poll(&ended, 1, static_cast<int>(ms)) == 0) {
                ADD_FAILURE() << "the program did not end within " << guard->count() << " s";
                kill(-pid_, SIGKILL);
            }
            if (exit_watch >= 0) close(exit_watch);
        }
        Outcome outcome;
        while (waitpid(pid_, &outcome.wait_status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        outcome.output = test_support::read_file(output_);
        return outcome;
    }

  private:
    pid_t pid_ = -1;
    std::filesystem::path output_;
};

#endif

// Each test has a scratch folder of its own, with the program's temporary-files directory in
// it, which no case may leave anything in, passed or failed.
class BuiltProgramTest : public testing::Test {
  protected:
    BuiltProgramTest() { std::filesystem::create_directory(tmpdir_); }

    void TearDown() override {
        if (!check_tmpdir_) return;
        EXPECT_TRUE(std::filesystem::is_empty(tmpdir_))
            << "left in TMPDIR: " << std::filesystem::directory_iterator(tmpdir_)->path();
    }

    // Runs `program` (the built one unless named) for the cases `filter` selects, with `tavik`
    // in TAVIK_BIN (unset without one), the scratch TMPDIR, and neither a launcher nor the
    // build's choice of tool from the caller's environment; then `env` in order; its standard
    // output, then its standard error. On POSIX started by the test itself (spawn_and_capture),
    // within a minute; Windows has no posix_spawn, and there the program's own runner starts it
    // and the test runner's own limit ends a hang. Through launch_prefix_ when set.
    ProgramRun run_built(const std::string& filter,
                         const std::optional<std::filesystem::path>& tavik,
                         const std::vector<EnvChange>& env,
                         const std::vector<std::string>& arguments = {},
                         const std::filesystem::path& program = AUTO_PICK_INTEGRATION) {
        std::vector<std::string> argv = launch_prefix_;
        argv.push_back(program.string());
        argv.push_back("--gtest_filter=auto_pick_integration." + filter);
        argv.insert(argv.end(), arguments.begin(), arguments.end());
#ifndef _WIN32
        return spawn_and_capture(
            argv, child_environment(environment_entries(), program_environment(tavik, env)),
            std::chrono::seconds(60));
#else
        ToolCommand command;
        command.executable = argv.front();
        command.arguments.assign(argv.begin() + 1, argv.end());
        command.environment = program_environment(tavik, env);
        const RunResult result = run(command);
        return {result.status, as_written(std::string(result.out) + std::string(result.err))};
#endif
    }

    // The program's environment: the caller's, with `tavik` in TAVIK_BIN (unset without one), the
    // scratch temporary-files directory, and neither a launcher nor the build's choice of tool;
    // then `extra` in order.
    std::vector<EnvChange> program_environment(const std::optional<std::filesystem::path>& tavik,
                                               const std::vector<EnvChange>& extra) const {
        std::vector<EnvChange> env = {
            {"TMPDIR", tmpdir_.string()},
#ifdef _WIN32
            {"TMP", tmpdir_.string()},
            {"TEMP", tmpdir_.string()},
#else
            {"TMP", std::nullopt},
            {"TEMP", std::nullopt},
            {"TEMPDIR", std::nullopt},
#endif
            {"TAVIK_BIN", tavik ? std::optional(tavik->string()) : std::nullopt},
            {"AUTO_PICK_BUILD_TAVIK", std::nullopt},
            {"TAVIK_RUNNER", std::nullopt}};
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }

#ifndef _WIN32
    // What the built program writes when its standard output and error are a terminal, run as
    // run_built does: a pseudo-terminal in raw mode, so that the line discipline changes no
    // byte. A program that has not ended within a minute fails the test and is killed.
    std::string console_on_terminal(const std::string& filter, const std::filesystem::path& tavik,
                                    const std::vector<EnvChange>& env = {}) {
        const int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        const std::string side = ptsname(terminal);
        const std::vector<std::string> environment =
            child_environment(environment_entries(), program_environment(tavik, env));
        const std::vector<char*> env_ptrs = c_strings(environment);
        const std::string selection = "--gtest_filter=auto_pick_integration." + filter;
        std::array<const char*, 4> argv = {AUTO_PICK_INTEGRATION, selection.c_str(),
                                           "--gtest_color=no", nullptr};
        const pid_t pid = fork();
        if (pid == 0) {
            setsid();
            const int console = open(side.c_str(), O_RDWR);
            termios raw{};
            tcgetattr(console, &raw);
            cfmakeraw(&raw);
            tcsetattr(console, TCSANOW, &raw);
            dup2(console, STDOUT_FILENO);
            dup2(console, STDERR_FILENO);
            const int null = open("/dev/null", O_RDONLY);
            dup2(null, STDIN_FILENO);
            execve(argv[0], const_cast<char* const*>(argv.data()), env_ptrs.data());
            _exit(127);
        }
        std::string console;
        std::array<char, 4096> chunk{};
        while (true) {
            pollfd ready{terminal, POLLIN, 0};
            if (poll(&ready, 1, 60000) <= 0) {
                ADD_FAILURE() << "the program did not end within a minute";
                kill(pid, SIGKILL);
                break;
            }
            const ssize_t n = read(terminal, chunk.data(), chunk.size());
            if (n <= 0) break;  // EIO: the terminal's last user has closed it
            console.append(chunk.data(), static_cast<std::size_t>(n));
        }
        close(terminal);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return console;
    }

    // Starts the built program for the cases `filter` selects as a job of its own, through
    // `prefix` (a launcher) if given, its output to the file `output` in the scratch folder.
    std::unique_ptr<ProgramProcess> start_built(const std::string& filter,
                                                const std::filesystem::path& tavik,
                                                const std::vector<EnvChange>& extra,
                                                std::vector<std::string> prefix = {},
                                                const std::string& output = "output") {
        prefix.emplace_back(AUTO_PICK_INTEGRATION);
        prefix.push_back("--gtest_filter=auto_pick_integration." + filter);
        return std::make_unique<ProgramProcess>(prefix, program_environment(tavik, extra),
                                                work_.path() / output, work_.path());
    }
#endif

    ScratchHome work_ = make_scratch_home();
    std::filesystem::path tmpdir_ = work_.path() / "tmp";
    // Runs the program through this command line, e.g. a shell that sets limits first.
    std::vector<std::string> launch_prefix_;
    // Whether the scratch TMPDIR must be empty at the end; a test that kills the program
    // outright looks at what is left itself.
    bool check_tmpdir_ = true;
};

}  // namespace test_support
