#include "tool_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "descriptors.hpp"
#include "interruption.hpp"
#include "orphans.hpp"
#include "process_environment.hpp"
#include "signal_names.hpp"
#include "unique_fd.hpp"

namespace auto_pick {

namespace {

[[noreturn]] void run_failed_with(std::string what, int error,
                                  RunError::Kind kind = RunError::Kind::failed) {
    throw RunError{kind, std::move(what), std::strerror(error),
                   std::error_code(error, std::generic_category())};
}

struct Pipe {
    Fd read;
    Fd write;
};

// A close-on-exec pipe.
Pipe make_pipe() {
    std::array<int, 2> raw{};
    if (make_cloexec_pipe(raw, false) != 0) run_failed_with("cannot create a pipe", errno);
    return {Fd(raw[0]), Fd(raw[1])};
}

void set_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        run_failed_with("cannot prepare a pipe", errno);
    }
}

// The file `name` names on `path` (a PATH value), as a shell would find it: the first
// executable one; empty when none is.
std::string find_on_path(const std::string& name, std::string_view path) {
    while (true) {
        const std::size_t colon = path.find(':');
        const std::string_view dir = path.substr(0, colon);
        std::string file = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
        if (access(file.c_str(), X_OK) == 0) return file;
        if (colon == std::string_view::npos) return {};
        path.remove_prefix(colon + 1);
    }
}

// The tool's argument list and environment, as exec takes them.
struct ExecLists {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::vector<char*> argv_ptrs;
    std::vector<char*> env_ptrs;
    // The file to run. Only a launcher's own program is looked up on the tool's PATH (here,
    // since the child of a vfork can change nothing of the program's); the tool is named by its
    // path.
    std::string program;

    ExecLists(const ToolCommand& command, const RunLimits& limits)
        : argv(limits.launcher), env(tool_environment(command, limits)) {
        argv.push_back(command.executable.string());
        argv.insert(argv.end(), command.arguments.begin(), command.arguments.end());
        program = argv.front();
        if (!limits.launcher.empty() && program.find('/') == std::string::npos) {
            const auto path = std::ranges::find_if(
                env, [](const std::string& entry) { return entry.starts_with("PATH="); });
            program = find_on_path(
                program, path == env.end() ? "/usr/bin:/bin" : std::string_view(*path).substr(5));
        }
        for (std::string& arg : argv) argv_ptrs.push_back(arg.data());
        argv_ptrs.push_back(nullptr);
        for (std::string& entry : env) env_ptrs.push_back(entry.data());
        env_ptrs.push_back(nullptr);
    }
};

// The tool's side of the vfork: only system calls until exec, whose error goes to `report`.
[[noreturn]] void become_tool(const ExecLists& lists, const std::array<int, 3>& streams, int report,
                              pid_t parent) noexcept {
    // A session of its own, and so a process group of its own and no controlling terminal, as an
    // agent host runs a hook: a tool that reaches for the terminal (stty, /dev/tty) gets an
    // error instead of being stopped in the background.
    setsid();
    if (!die_with_parent(parent)) _exit(127);
    // As if from a fresh shell: every signal at its default (an ignored one would stay ignored
    // across exec), none blocked.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) (void)sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The report's end goes to 3, close-on-exec, so that everything above it can be closed:
    // whatever the program holds open without close-on-exec stays with the program.
    constexpr int kReport = STDERR_FILENO + 1;
    int error = 0;
    if (dup2(streams[0], STDIN_FILENO) < 0 || dup2(streams[1], STDOUT_FILENO) < 0 ||
        dup2(streams[2], STDERR_FILENO) < 0 || (report != kReport && dup2(report, kReport) < 0)) {
        error = errno;
    } else {
        report = kReport;
        (void)fcntl(report, F_SETFD, FD_CLOEXEC);
        close_descriptors_from(kReport + 1);
        execve(lists.program.c_str(), lists.argv_ptrs.data(), lists.env_ptrs.data());
        error = errno;
    }
    while (write(report, &error, sizeof error) < 0 && errno == EINTR) {
    }
    _exit(127);
}

// Starts the tool as the program's own child on `streams`; fails the run when it cannot start.
pid_t start_child(const ExecLists& lists, const std::array<int, 3>& streams) {
    if (lists.program.empty())
        run_failed_with(lists.argv.front(), ENOENT, RunError::Kind::not_started);
    std::array<int, 2> report{};
    if (make_cloexec_pipe(report, false) != 0) run_failed_with("cannot create a pipe", errno);
    Fd report_read(report[0]);
    Fd report_write(report[1]);
    const pid_t parent = getpid();
    // vfork, as posix_spawn starts a child, since copying the program's memory costs more than
    // the tool's start; no handler of the program's may run in the child before it has set them
    // all to their defaults.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t pid = vfork();
    if (pid == 0) become_tool(lists, streams, report_write.get(), parent);
    const int error = errno;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0) run_failed_with(lists.argv.front(), error, RunError::Kind::not_started);
    report_write.reset();
    int exec_error = 0;
    ssize_t n = 0;
    while ((n = read(report_read.get(), &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
    }
    if (n <= 0) return pid;
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    run_failed_with(lists.argv.front(), exec_error, RunError::Kind::not_started);
}

// Milliseconds from now until `until` (none: for ever), as poll takes them.
int poll_timeout(std::optional<std::chrono::steady_clock::time_point> until) noexcept {
    if (!until) return -1;
    return static_cast<int>(std::max<long long>(
        0, std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now())
               .count()));
}

// One output stream, read straight into its captured bytes, which grow ahead of what is filled.
class Capture {
  public:
    explicit Capture(Fd fd) noexcept : fd_(std::move(fd)) {}

    [[nodiscard]] int fd() const noexcept { return fd_.get(); }
    [[nodiscard]] bool open() const noexcept { return fd_.open(); }

    // Reads what the stream holds now, failing the run once it goes past `limit`; closes it at
    // its end.
    void read_some(std::size_t limit, const char* stream) {
        while (fd_.open()) {
            const ssize_t n = read_once(limit + 1);
            if (filled_ > limit) throw RunError{RunError::Kind::past_capture_limit, stream, {}, {}};
            if (n > 0) continue;
            if (n == 0) fd_.reset();
            if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) return;
            if (errno != EINTR) run_failed_with(std::string("reading ") + stream, errno);
        }
    }

    // All captured, with what the stream held when the run ended, taken without waiting.
    std::string take() {
        while (fd_.open()) {
            const ssize_t n = read_once(SIZE_MAX);
            if (n <= 0 && !(n < 0 && errno == EINTR)) break;
        }
        bytes_.resize(filled_);
        return std::move(bytes_);
    }

  private:
    // One read into the room after what is filled, grown first when there is none (up to `most`
    // bytes in all).
    ssize_t read_once(std::size_t most) {
        if (filled_ == bytes_.size()) {
            bytes_.resize(std::min(std::max(bytes_.size() * 2, kReadChunk), most));
        }
        const ssize_t n = read(fd_.get(), bytes_.data() + filled_, bytes_.size() - filled_);
        if (n > 0) filled_ += static_cast<std::size_t>(n);
        return n;
    }

    Fd fd_;
    std::string bytes_;
    std::size_t filled_ = 0;
};

// The children that an earlier run's end could not end within its bound (frozen, stuck in the
// kernel): they stay the program's, unreaped and so pinned, and a later run's end kills them
// again but does not wait for them, nor blame its own tool for them.
std::vector<pid_t> given_up;

// How long a pass of a run's end waits for a child to end before it looks again.
constexpr int kLookAgainMs = 20;

// The tool has exited, but a tracer that does not wait for it holds its status.
constexpr int kStatusHeld = -1;

// A child's exit as waitid tells it, as waitpid would give it.
int wait_status(const siginfo_t& info) noexcept {
    if (info.si_code == CLD_EXITED) return (info.si_status & 0xff) << 8;
    return info.si_status | (info.si_code == CLD_DUMPED ? 0x80 : 0);
}

class Run final : public ToolProcess {
  public:
    Run(const ToolCommand& command, const RunLimits& limits, Pipe in, Pipe out, Pipe err)
        : limit_(limits.capture_limit),
          in_(std::move(in.write)),
          out_(std::move(out.read)),
          err_(std::move(err.read)),
          unsent_(command.payload ? std::string_view(*command.payload) : std::string_view()),
          pid_(start_child(ExecLists(command, limits),
                           {in.read.get(), out.write.get(), err.write.get()})),
          exit_fd_(exit_descriptor(pid_)) {
        if (unsent_.empty()) in_.reset();
    }
    ~Run() override { (void)end(); }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    [[nodiscard]] bool wait(std::optional<Clock::time_point> until) override;
    [[nodiscard]] std::string stopped_by() override;
    [[nodiscard]] std::optional<std::string> exit_description() override;
    std::optional<ExitStatus> end() override;
    void take_outputs(std::string& out, std::string& err) override;

  private:
    [[nodiscard]] bool done() const noexcept {
        return exit_status_ && !out_.open() && !err_.open();
    }
    void feed();
    void look_for_exit(bool exit_fd_ready);
    // Reaps what has ended, and ends what is left: true once nothing is.
    bool reap_all();

    std::size_t limit_;
    Fd in_;
    Capture out_;
    Capture err_;
    std::string_view unsent_;
    pid_t pid_;
    Fd exit_fd_;
    std::optional<int> exit_status_;  // once it has exited: as waitpid gives it, or kStatusHeld
    bool reaped_ = false;
    int reaped_status_ = 0;
    bool ended_ = false;
    std::optional<ExitStatus> ended_status_;  // none when something did not end
};

// Writes what the tool's input takes of the payload; closes it once all is written, or once the
// tool has stopped reading (EPIPE): what it got is all. The SIGPIPE of such a write is this
// thread's, blocked and taken back here.
void Run::feed() {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    const ssize_t n = write(in_.get(), unsent_.data(), unsent_.size());
    const int error = errno;
    if (n < 0 && error == EPIPE) {
        const timespec now{};
        (void)sigtimedwait(&pipe_signal, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (n >= 0) {
        unsent_.remove_prefix(static_cast<std::size_t>(n));
    } else if (error != EINTR && error != EAGAIN && error != EWOULDBLOCK) {
        unsent_ = {};
    }
    if (unsent_.empty()) in_.reset();
}

// Looks at the tool's exit without reaping it: until the run's end its pid, and its group's,
// name nothing else.
void Run::look_for_exit(bool exit_fd_ready) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid_) {
        exit_status_ = wait_status(info);
    } else if (exit_fd_ready) {
        exit_status_ = kStatusHeld;
    }
}

bool Run::wait(std::optional<Clock::time_point> until) {
    if (done()) return true;
    std::array<pollfd, 5> fds = {pollfd{out_.fd(), POLLIN, 0}, pollfd{err_.fd(), POLLIN, 0},
                                 pollfd{in_.get(), POLLOUT, 0}, pollfd{wakeup_fd(), POLLIN, 0},
                                 pollfd{exit_status_ ? -1 : exit_fd_.get(), POLLIN, 0}};
    if (poll(fds.data(), fds.size(), poll_timeout(until)) < 0) {
        if (errno == EINTR) return false;
        run_failed_with("waiting for the tool", errno);
    }
    if (fds[2].revents != 0) feed();
    if (fds[0].revents != 0) out_.read_some(limit_, "standard output");
    if (fds[1].revents != 0) err_.read_some(limit_, "standard error");
    if (fds[3].revents != 0) drain_wakeups();
    if (!exit_status_ && (fds[3].revents != 0 || fds[4].revents != 0 || !out_.open())) {
        look_for_exit(fds[4].revents != 0);
    }
    return done();
}

std::string Run::stopped_by() {
    siginfo_t info{};
    if (exit_status_ ||
        waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != pid_) {
        return {};
    }
    return signal_name(info.si_status);
}

std::optional<std::string> Run::exit_description() {
    if (!exit_status_) look_for_exit(false);
    if (!exit_status_) return std::nullopt;
    if (*exit_status_ == kStatusHeld) return "its exit status held by its tracer";
    return ExitStatus{*exit_status_}.describe();
}

bool Run::reap_all() {
    if (!adopts_orphans()) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            reaped_status_ = status;
        }
        return reaped_;
    }
    // Every child is what the tools left: each one reaped hands its own children on.
    while (true) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid < 0 && errno == EINTR) continue;
        if (pid < 0) return errno == ECHILD;
        if (pid == 0) break;
        std::erase(given_up, pid);
        if (pid == pid_) {
            reaped_ = true;
            reaped_status_ = status;
        }
    }
    const std::vector<pid_t> left = kill_children();
    return reaped_ && std::ranges::all_of(left, [](pid_t pid) {
               return std::ranges::find(given_up, pid) != given_up.end();
           });
}

std::optional<ExitStatus> Run::end() {
    if (ended_) return ended_status_;
    ended_ = true;
    in_.reset();
    const auto until = Clock::now() + kEndingBound;
    while (true) {
        drain_wakeups();
        // The tool's group by its number only while the tool is unreaped: it names no other.
        if (!reaped_) {
            kill(-pid_, SIGKILL);
            kill(pid_, SIGKILL);
        }
        if (reap_all()) break;
        if (Clock::now() >= until) {
            if (adopts_orphans()) given_up = kill_children();
            return std::nullopt;
        }
        // A child's end wakes this; an orphan passed on to the program does not (its tracer's
        // end, say), so a pass also looks again after a short while.
        pollfd wakeup{wakeup_fd(), POLLIN, 0};
        (void)poll(&wakeup, 1, std::min(poll_timeout(until), kLookAgainMs));
    }
    ended_status_ = ExitStatus{reaped_status_};
    return ended_status_;
}

void Run::take_outputs(std::string& out, std::string& err) {
    out = out_.take();
    err = err_.take();
}

}  // namespace

std::unique_ptr<ToolProcess> start_tool(const ToolCommand& command, const RunLimits& limits) {
    watch_children();
    Pipe in = make_pipe();
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    // The program's ends only: each end of a pipe is an open file of its own.
    for (const int fd : {in.write.get(), out.read.get(), err.read.get()}) set_nonblocking(fd);
    return std::make_unique<Run>(command, limits, std::move(in), std::move(out), std::move(err));
}

}  // namespace auto_pick
