#include "tool_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "interruption.hpp"

namespace auto_pick {

namespace {

[[noreturn]] void run_failed_with(std::string what, int error,
                                  RunError::Kind kind = RunError::Kind::failed) {
    throw RunError{kind, std::move(what), std::strerror(error),
                   std::error_code(error, std::generic_category())};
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
    std::vector<char*> argv;
    std::vector<char*> env;
    // The file to run: a launcher's program is looked up here, since the child of a vfork can
    // change nothing of the program's.
    std::string program;

    explicit ExecLists(ToolStart& start) : program(start.argv.front()) {
        if (start.launched && program.find('/') == std::string::npos) {
            const auto path = std::ranges::find_if(
                start.env, [](const std::string& entry) { return entry.starts_with("PATH="); });
            program =
                find_on_path(program, path == start.env.end() ? "/usr/bin:/bin"
                                                              : std::string_view(*path).substr(5));
        }
        for (std::string& arg : start.argv) argv.push_back(arg.data());
        argv.push_back(nullptr);
        for (std::string& entry : start.env) env.push_back(entry.data());
        env.push_back(nullptr);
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
        execve(lists.program.c_str(), lists.argv.data(), lists.env.data());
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
    Pipe report = make_pipe();
    const pid_t parent = getpid();
    // vfork, as posix_spawn starts a child, since copying the program's memory costs more than
    // the tool's start; no handler of the program's may run in the child before it has set them
    // all to their defaults.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t pid = vfork();
    if (pid == 0) become_tool(lists, streams, report.write.get(), parent);
    const int error = errno;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0) run_failed_with(lists.argv.front(), error, RunError::Kind::not_started);
    report.write.reset();
    int exec_error = 0;
    ssize_t n = 0;
    while ((n = read(report.read.get(), &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
    }
    if (n <= 0) return pid;
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    run_failed_with(lists.argv.front(), exec_error, RunError::Kind::not_started);
}

// Reads what `from` holds now into `capture`; closes it at its end.
void read_some(Fd& from, Capture& capture) {
    while (from.open()) {
        const std::span<char> room = capture.room();
        const ssize_t n = read(from.get(), room.data(), room.size());
        if (n > 0) {
            capture.filled(static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) from.reset();
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno != EINTR) run_failed_with(std::string("reading ") + capture.stream(), errno);
    }
}

// How long a pass of a run's end waits for a child to end before it looks again.
constexpr int kLookAgainMs = 20;

// The tool has exited, but a tracer that does not wait for it holds its status.
constexpr int kStatusHeld = -1;

// A child's exit as waitid tells it, as waitpid would give it.
int wait_status(const siginfo_t& info) noexcept {
    if (info.si_code == CLD_EXITED) return (info.si_status & 0xff) << 8;
    return info.si_status | (info.si_code == CLD_DUMPED ? 0x80 : 0);
}

}  // namespace

bool ExitStatus::success() const noexcept {
    return WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
}

bool ExitStatus::exited() const noexcept {
    return WIFEXITED(raw);
}

std::string ExitStatus::describe() const {
    if (WIFEXITED(raw)) return "exit code " + std::to_string(WEXITSTATUS(raw));
    if (!WIFSIGNALED(raw)) return "wait status " + std::to_string(raw);
    const int sig = WTERMSIG(raw);
    std::string text = "killed by signal " + std::to_string(sig);
    if (const char* abbrev = signal_abbreviation(sig)) text += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(raw)) text += ", core dumped";
    return text;
}

// Close-on-exec.
Pipe make_pipe() {
    std::array<int, 2> ends{};
    if (make_cloexec_pipe(ends, false) != 0) run_failed_with("cannot create a pipe", errno);
    return {Fd(ends[0]), Fd(ends[1])};
}

ToolProcess::ToolProcess(ToolStart start)
    : payload_(std::move(start.payload)),
      out_(start.capture_limit, "standard output"),
      err_(start.capture_limit, "standard error") {
    watch_children();
    if (adopts_orphans()) leftovers_ = children();
    Pipe in = make_pipe();
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    // The program's ends only: each end of a pipe is an open file of its own.
    for (const int fd : {in.write.get(), out.read.get(), err.read.get()}) set_nonblocking(fd);
    pid_ = start_child(ExecLists(start), {in.read.get(), out.write.get(), err.write.get()});
    exit_fd_ = Fd(exit_descriptor(pid_));
    out_read_ = std::move(out.read);
    err_read_ = std::move(err.read);
    unsent_ = payload_;
    if (!unsent_.empty()) in_ = std::move(in.write);
}

ToolProcess::~ToolProcess() {
    (void)end();
}

// Writes what the tool's input takes of the payload; closes it once all is written, or once the
// tool has stopped reading (EPIPE): what it got is all. The SIGPIPE of such a write is this
// thread's, blocked and taken back here.
void ToolProcess::feed() {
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
void ToolProcess::look_for_exit(bool exit_fd_ready) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid_) {
        exit_status_ = wait_status(info);
    } else if (exit_fd_ready) {
        exit_status_ = kStatusHeld;
    }
}

bool ToolProcess::wait(std::optional<Clock::time_point> until) {
    const auto done = [&] { return exit_status_ && !out_read_.open() && !err_read_.open(); };
    if (done()) return true;
    std::array<pollfd, 5> fds = {pollfd{out_read_.get(), POLLIN, 0},
                                 pollfd{err_read_.get(), POLLIN, 0}, pollfd{in_.get(), POLLOUT, 0},
                                 pollfd{wakeup_fd(), POLLIN, 0},
                                 pollfd{exit_status_ ? -1 : exit_fd_.get(), POLLIN, 0}};
    if (poll(fds.data(), fds.size(), wait_ms(until)) < 0) {
        if (errno == EINTR) return false;
        run_failed_with("waiting for the tool", errno);
    }
    if (fds[2].revents != 0) feed();
    if (fds[0].revents != 0) read_some(out_read_, out_);
    if (fds[1].revents != 0) read_some(err_read_, err_);
    if (fds[3].revents != 0) drain_wakeups();
    if (!exit_status_ && (fds[3].revents != 0 || fds[4].revents != 0 || !out_read_.open())) {
        look_for_exit(fds[4].revents != 0);
    }
    return done();
}

std::string ToolProcess::stopped_by() {
    siginfo_t info{};
    if (exit_status_ ||
        waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != pid_) {
        return {};
    }
    return signal_name(info.si_status);
}

std::optional<std::string> ToolProcess::exit_description() {
    if (!exit_status_) look_for_exit(false);
    if (!exit_status_) return std::nullopt;
    if (*exit_status_ == kStatusHeld) return "its exit status held by its tracer";
    return ExitStatus{*exit_status_}.describe();
}

bool ToolProcess::reap_all() {
    if (!adopts_orphans()) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) reaped_status_ = status;
        return reaped_status_.has_value();
    }
    // Every child is what the tools left: each one reaped hands its own children on.
    while (true) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid < 0 && errno == EINTR) continue;
        if (pid < 0) return errno == ECHILD;
        if (pid == 0) break;
        std::erase(leftovers_, pid);
        if (pid == pid_) reaped_status_ = status;
    }
    bool only_leftovers = true;
    for (const pid_t child : children()) {
        if (getpgid(child) == child) kill(-child, SIGKILL);
        kill(child, SIGKILL);
        only_leftovers = only_leftovers && std::ranges::find(leftovers_, child) != leftovers_.end();
    }
    return reaped_status_ && only_leftovers;
}

std::optional<ExitStatus> ToolProcess::end() {
    if (ended_) return ended_status_;
    ended_ = true;
    in_.reset();
    const auto until = Clock::now() + kEndingBound;
    while (true) {
        drain_wakeups();
        // The tool's group by its number only while the tool is unreaped: it names no other.
        if (!reaped_status_) {
            kill(-pid_, SIGKILL);
            kill(pid_, SIGKILL);
        }
        if (reap_all()) break;
        // What is left stays the program's unreaped child, for a later run to find.
        if (Clock::now() >= until) return std::nullopt;
        // A child's end wakes this; an orphan passed on to the program does not (its tracer's
        // end, say), so a pass also looks again after a short while.
        pollfd wakeup{wakeup_fd(), POLLIN, 0};
        (void)poll(&wakeup, 1, wait_ms(until, kLookAgainMs));
    }
    ended_status_ = ExitStatus{*reaped_status_};
    return ended_status_;
}

void ToolProcess::take_outputs(std::string& out, std::string& err) {
    const auto take = [](Fd& from, Capture& capture) {
        try {
            read_some(from, capture);
        } catch (const RunError&) {
            // What is captured is all there is: the run has ended already.
        }
        return capture.take();
    };
    out = take(out_read_, out_);
    err = take(err_read_, err_);
}

}  // namespace auto_pick
