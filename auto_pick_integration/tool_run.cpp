#include "tool_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "case_failure.hpp"
#include "child_descriptors.hpp"
#include "decoded_text.hpp"
#include "interruption.hpp"

extern char** environ;

bool ExitStatus::success() const noexcept {
    return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

std::string ExitStatus::describe() const {
    if (WIFEXITED(wait_status)) return "exit code " + std::to_string(WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) {
        const int sig = WTERMSIG(wait_status);
        const char* abbrev = sigabbrev_np(sig);
        std::string text = "killed by signal " + std::to_string(sig);
        if (abbrev != nullptr) text += std::string(" (SIG") + abbrev + ")";
        if (WCOREDUMP(wait_status)) text += ", core dumped";
        return text;
    }
    return "wait status " + std::to_string(wait_status);
}

std::vector<std::string> launcher_prefix(const char* value) {
    std::vector<std::string> parts;
    if (value == nullptr) return parts;
    std::string_view rest = value;
    while (!rest.empty()) {
        const std::size_t space = rest.find(' ');
        if (space != 0) parts.emplace_back(rest.substr(0, space));
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
    }
    return parts;
}

namespace {

[[noreturn]] void run_failed(const std::string& what, int error) {
    fail("failed to run tavik plugin-session-start: " + what + ": " + std::strerror(error));
}

// Owns one descriptor.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }

    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] bool open() const noexcept { return fd_ >= 0; }
    void reset() noexcept {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

// A close-on-exec pipe whose ends sit above the standard streams, so that wiring them onto
// 0, 1 and 2 in the child can never clobber another end, even when the test process was
// started with a standard stream closed.
Pipe make_pipe() {
    std::array<int, 2> raw{};
    if (pipe2(raw.data(), O_CLOEXEC) != 0) run_failed("cannot create a pipe", errno);
    Pipe pipe{Fd(raw[0]), Fd(raw[1])};
    for (Fd* end : {&pipe.read, &pipe.write}) {
        if (end->get() > STDERR_FILENO) continue;
        const int moved = fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0) run_failed("cannot create a pipe", errno);
        *end = Fd(moved);
    }
    return pipe;
}

void set_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        run_failed("cannot prepare a pipe", errno);
    }
}

// Reaps a child that has exited or been killed; its status is of no further interest.
void reap(pid_t pid) noexcept {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Reaps every child of ours left in process group `group`. With this process a subreaper, the
// orphans of the group are our children by the time their own parent has been reaped.
void reap_group(pid_t group) noexcept {
    while (waitpid(-group, nullptr, 0) > 0 || errno == EINTR) {
    }
}

// A SIGCHLD ignored when the program started (kept across exec) makes the kernel reap the tool
// by itself, leaving nothing to wait for.
void default_child_signal() noexcept {
    struct sigaction current {};
    if (sigaction(SIGCHLD, nullptr, &current) != 0) return;
    if (current.sa_handler == SIG_IGN || (current.sa_flags & SA_NOCLDWAIT) != 0) {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(SIGCHLD, &dfl, nullptr);
    }
}

// Everything the child needs between vfork and exec, prepared beforehand: the child may only
// make async-signal-safe calls and must not allocate.
struct ChildPlan {
    const char* program;
    char* const* argv;
    char* const* envp;
    bool search_path;
    int in;
    int out;
    int err;
    int report;  // close-on-exec; carries errno back if exec fails
    pid_t parent;
};

// Sets every signal's disposition to the default and unblocks them all. Through the system
// calls themselves: the C library refuses to touch its internal signals, yet they may arrive
// here ignored (posix_spawn leaves them so in the processes it starts, such as this one under
// make or ctest) and an ignored signal stays ignored across exec; and sanitizer runtimes
// intercept the library calls.
void reset_signals() noexcept {
#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__) || defined(__riscv))
    struct KernelSigaction {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        unsigned long mask;
    };
    const KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
    for (int sig = 1; sig <= 64; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) {
            syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
        }
    }
    const unsigned long none = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
#else
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
#endif
}

[[noreturn]] void become_tool(const ChildPlan& plan) noexcept {
    // A process group of its own, ended as a whole when the run ends, so nothing the tool
    // leaves running outlives its case.
    setpgid(0, 0);
#ifdef __linux__
    // Dies with the program even when the program is killed outright; checked after asking,
    // since the program may have died before.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != plan.parent) _exit(127);
#endif
    // The tool starts as if from a fresh shell: every signal at its default, none blocked.
    reset_signals();

    int error = 0;
    if (dup2(plan.in, STDIN_FILENO) < 0 || dup2(plan.out, STDOUT_FILENO) < 0 ||
        dup2(plan.err, STDERR_FILENO) < 0) {
        error = errno;
    } else {
        // Whatever else the test process has open, even without close-on-exec, stays out.
        close_descriptors_from(STDERR_FILENO + 1, plan.report);
        if (plan.search_path) {
            execvpe(plan.program, plan.argv, plan.envp);
        } else {
            execve(plan.program, plan.argv, plan.envp);
        }
        error = errno;
    }
    while (write(plan.report, &error, sizeof error) < 0 && errno == EINTR) {
    }
    _exit(127);
}

pid_t spawn(const ToolCommand& command, const Pipe& in, const Pipe& out, const Pipe& err) {
    std::vector<std::string> argv = launcher_prefix(std::getenv(kRunnerVariable));
    const bool search_path = !argv.empty() && argv.front().find('/') == std::string::npos;
    argv.push_back(command.executable.string());
    argv.insert(argv.end(), command.arguments.begin(), command.arguments.end());
    const std::vector<std::string> env = child_environment(environ, command.environment);

    std::vector<char*> argv_ptrs;
    argv_ptrs.reserve(argv.size() + 1);
    for (const std::string& arg : argv) argv_ptrs.push_back(const_cast<char*>(arg.c_str()));
    argv_ptrs.push_back(nullptr);
    std::vector<char*> env_ptrs;
    env_ptrs.reserve(env.size() + 1);
    for (const std::string& entry : env) env_ptrs.push_back(const_cast<char*>(entry.c_str()));
    env_ptrs.push_back(nullptr);

    Pipe report = make_pipe();
    const ChildPlan plan{argv_ptrs[0],    argv_ptrs.data(),   env_ptrs.data(),
                         search_path,     in.read.get(),      out.write.get(),
                         err.write.get(), report.write.get(), getpid()};

    // No handler of this process may run in the child while it shares our memory.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = vfork();
    if (pid == 0) become_tool(plan);
    const int vfork_error = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) run_failed("cannot start " + argv.front(), vfork_error);
    setpgid(pid, pid);  // already done by the child; refused once it has run exec

    report.write.reset();
    int exec_error = 0;
    ssize_t n = 0;
    while ((n = read(report.read.get(), &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
    }
    if (n > 0) {
        reap(pid);
        run_failed("cannot start " + argv.front(), exec_error);
    }
    return pid;
}

// Keeps SIGPIPE from killing the test process while it writes to a tool that has stopped
// reading: blocked for this thread during the run, and consumed afterwards if the run raised it.
class SigpipeGuard {
  public:
    SigpipeGuard() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;
    ~SigpipeGuard() {
        if (!was_pending_) {
            const timespec zero{};
            while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }

  private:
    sigset_t pipe_{};
    sigset_t previous_{};
    bool was_pending_ = false;
};

constexpr std::size_t kReadChunk = std::size_t{64} << 10;
constexpr int kPipeSize = 1 << 20;

// Fails the run for want of memory to keep more of `stream`, naming it and how much of it was
// captured. The captured bytes are given back first: the message needs a little memory too.
[[noreturn]] void capture_out_of_memory(ByteBuffer& captured, const char* stream) {
    const std::size_t bytes = captured.size();
    captured = ByteBuffer();
    fail("failed to run tavik plugin-session-start: out of memory capturing " +
         std::string(stream) + " after " + std::to_string(bytes) + " bytes");
}

// Drains one output stream into `into`. Returns false at end of stream.
bool read_some(Fd& fd, ByteBuffer& into, const char* stream) {
    while (true) {
        std::span<char> room;
        try {
            room = into.prepare(kReadChunk);
        } catch (const std::bad_alloc&) {
            capture_out_of_memory(into, stream);
        }
        const ssize_t n = read(fd.get(), room.data(), room.size());
        if (n > 0) {
            into.commit(static_cast<std::size_t>(n));
            return true;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        run_failed(std::string("reading ") + stream, errno);
    }
}

// The tool, leader of a process group of its own. Every way out of a run ends the whole group
// and reaps it; a signal is only ever sent while the leader is unreaped, so its id (and with it
// the group's) cannot have passed to a stranger.
class ToolProcess {
  public:
    explicit ToolProcess(pid_t pid) noexcept
        : pid_(pid), exit_watch_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {}
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;
    ~ToolProcess() { end(); }

    // Ends the tool and everything in its group at once.
    void end() noexcept {
        if (pid_ <= 0) return;
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);  // in case it never got its group
        reap(pid_);
        reap_group(pid_);
        pid_ = -1;
    }

    // Waits for the tool to exit, then ends what is left of its group. Returns the wait status,
    // or nothing when an interrupt came first (the tool is ended then).
    std::optional<int> wait() {
        if (!wait_for_exit()) {
            end();
            return std::nullopt;
        }
        siginfo_t info{};
        while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            pid_ = -1;  // reaped behind our back: no longer ours to signal
            run_failed("waiting for the tool to exit", error);
        }
        kill(-pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reap_group(pid_);
        pid_ = -1;
        return status;
    }

  private:
    // Whether the tool has exited; false when an interrupt arrived first. Without a process
    // descriptor (kernels before 5.3) only the exit is noticed.
    bool wait_for_exit() {
        while (exit_watch_.open()) {
            if (pending_interrupt() != 0) return false;
            std::array<pollfd, 2> fds = {pollfd{exit_watch_.get(), POLLIN, 0},
                                         pollfd{interrupt_wakeup_fd(), POLLIN, 0}};
            if (poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[0].revents != 0) break;
        }
        return pending_interrupt() == 0;
    }

    pid_t pid_;
    Fd exit_watch_;
};

// Takes what the ended tool left in its pipes, without waiting for anything more.
void take_what_is_left(Fd& fd, ByteBuffer& into) {
    while (fd.open()) {
        const std::span<char> room = into.prepare(kReadChunk);
        const ssize_t n = read(fd.get(), room.data(), room.size());
        if (n <= 0 && errno == EINTR) continue;
        if (n <= 0) break;
        into.commit(static_cast<std::size_t>(n));
    }
}

// Reports the case as interrupted by `sig`, with what the tool had printed until then.
[[noreturn]] void interrupted(int sig, const ByteBuffer& out, const ByteBuffer& err) {
    fail(interrupted_statement(sig) + "; got stdout:\n" + std::string(decode(out.view()).text()) +
         "\nstderr:\n" + std::string(decode(err.view()).text()));
}

}  // namespace

RunResult run(ToolCommand command) {
    if (const int sig = pending_interrupt(); sig != 0) interrupted(sig, {}, {});
    default_child_signal();
#ifdef __linux__
    // Orphans of the tool come to us, so that ending its group can reap them all.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
    Pipe in = make_pipe();
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    // Larger output pipes let a chatty tool run ahead between our reads; where the system
    // refuses, the default size works too.
    for (const Pipe* pipe : {&out, &err}) fcntl(pipe->read.get(), F_SETPIPE_SZ, kPipeSize);
    SigpipeGuard sigpipe_guard;
    ToolProcess child(spawn(command, in, out, err));
    in.read.reset();
    out.write.reset();
    err.write.reset();

    RunResult result;
    std::string_view payload = command.payload ? std::string_view(*command.payload) : "";
    if (payload.empty()) in.write.reset();
    for (Fd* fd : {&in.write, &out.read, &err.read}) {
        if (fd->open()) set_nonblocking(fd->get());
    }

    while (in.write.open() || out.read.open() || err.read.open()) {
        if (const int sig = pending_interrupt(); sig != 0) {
            child.end();
            take_what_is_left(out.read, result.out);
            take_what_is_left(err.read, result.err);
            interrupted(sig, result.out, result.err);
        }
        std::array<pollfd, 4> fds = {
            pollfd{in.write.get(), POLLOUT, 0}, pollfd{out.read.get(), POLLIN, 0},
            pollfd{err.read.get(), POLLIN, 0}, pollfd{interrupt_wakeup_fd(), POLLIN, 0}};
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            run_failed("waiting for the tool's streams", errno);
        }
        if (fds[0].revents != 0) {
            const ssize_t n = write(in.write.get(), payload.data(), payload.size());
            if (n >= 0) {
                payload.remove_prefix(static_cast<std::size_t>(n));
                if (payload.empty()) in.write.reset();
            } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                // The tool stopped reading (EPIPE) or its input broke: what it got is all.
                in.write.reset();
            }
        }
        if (fds[1].revents != 0 && !read_some(out.read, result.out, "standard output")) {
            out.read.reset();
        }
        if (fds[2].revents != 0 && !read_some(err.read, result.err, "standard error")) {
            err.read.reset();
        }
    }
    const std::optional<int> status = child.wait();
    if (!status) interrupted(pending_interrupt(), result.out, result.err);
    result.status.wait_status = *status;
    return result;
}
