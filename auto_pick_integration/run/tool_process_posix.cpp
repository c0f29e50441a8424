#include "tool_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include "platform_features.hpp"
#if AUTO_PICK_HAVE_CHILD_SUBREAPER
#include <sys/prctl.h>
#endif
#if AUTO_PICK_HAVE_PIDFD_OPEN
#include <sys/syscall.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "case_failure.hpp"
#include "descriptors.hpp"
#include "ending_wait.hpp"
#include "inherited_processes.hpp"
#include "interruption.hpp"
#include "path_text.hpp"
#include "process_environment.hpp"
#include "process_start.hpp"
#include "run_limits.hpp"
#include "run_watchdog.hpp"
#include "signal_names.hpp"
#include "unique_fd.hpp"

bool ExitStatus::success() const noexcept {
    return WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
}

namespace {

// "exit code N", or "killed by signal N (SIGNAME)" with ", core dumped" where it was.
std::string describe_end(bool exited, int code_or_signal, bool core_dumped) {
    if (exited) return "exit code " + std::to_string(code_or_signal);
    const char* abbrev = signal_abbreviation(code_or_signal);
    std::string text = "killed by signal " + std::to_string(code_or_signal);
    if (abbrev != nullptr) text += std::string(" (SIG") + abbrev + ")";
    if (core_dumped) text += ", core dumped";
    return text;
}

}  // namespace

std::string ExitStatus::describe() const {
    if (WIFEXITED(raw)) return describe_end(true, WEXITSTATUS(raw), false);
    if (WIFSIGNALED(raw)) return describe_end(false, WTERMSIG(raw), WCOREDUMP(raw));
    return "wait status " + std::to_string(raw);
}

namespace {

[[noreturn]] void run_failed_with(const std::string& what, int error) {
    run_failed(what, std::strerror(error));
}

struct Pipe {
    Fd read;
    Fd write;
};

// A close-on-exec pipe whose ends sit above the standard streams (see descriptors.hpp).
Pipe make_pipe() {
    std::array<int, 2> raw{};
    if (make_pipe_above_standard_streams(raw) != 0) run_failed_with("cannot create a pipe", errno);
    return {Fd(raw[0]), Fd(raw[1])};
}

// A pipe for one of the tool's outputs. Larger output pipes let a chatty tool run ahead between
// our reads; where the system refuses, the default size works too.
Pipe make_output_pipe() {
    Pipe pipe = make_pipe();
#if AUTO_PICK_HAVE_F_SETPIPE_SZ
    constexpr int kPipeSize = 1 << 20;
    fcntl(pipe.read.get(), F_SETPIPE_SZ, kPipeSize);
#endif
    return pipe;
}

void set_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        run_failed_with("cannot prepare a pipe", errno);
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

pid_t spawn(const ToolCommand& command, const RunOptions& options, const Pipe& in, const Pipe& out,
            const Pipe& err) {
    std::vector<std::string> argv = options.launcher;
    const bool search_path = !argv.empty() && argv.front().find('/') == std::string::npos;
    argv.push_back(command.executable.string());
    argv.insert(argv.end(), command.arguments.begin(), command.arguments.end());
    const std::vector<std::string> env =
        child_environment(environment_entries(), command.environment);

    std::vector<char*> argv_ptrs;
    argv_ptrs.reserve(argv.size() + 1);
    for (const std::string& arg : argv) argv_ptrs.push_back(const_cast<char*>(arg.c_str()));
    argv_ptrs.push_back(nullptr);
    std::vector<char*> env_ptrs;
    env_ptrs.reserve(env.size() + 1);
    for (const std::string& entry : env) env_ptrs.push_back(const_cast<char*>(entry.c_str()));
    env_ptrs.push_back(nullptr);

    const Started started =
        start_process({argv_ptrs[0], argv_ptrs.data(), env_ptrs.data(), search_path, in.read.get(),
                       out.write.get(), err.write.get()});
    if (started.pid < 0) run_failed_with("cannot start " + argv.front(), started.error);
    return started.pid;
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

// Drains one output stream into `into`, up to one byte past `limit`. Returns false at end of
// stream.
bool read_some(Fd& fd, ByteBuffer& into, std::size_t limit, const char* stream) {
    while (true) {
        const std::span<char> room = capture_room(into, kReadChunk, limit, stream);
        const ssize_t n = read(fd.get(), room.data(), room.size());
        if (n > 0) {
            into.commit(static_cast<std::size_t>(n));
            return true;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        run_failed_with(std::string("reading ") + stream, errno);
    }
}

// Reads a number of bytes from a file of the system's, e.g. a cgroup's memory limit; 0 when the
// file is missing or holds anything else ("max").
unsigned long long read_bytes_file(const char* path) noexcept {
    const Fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.open()) return 0;
    std::array<char, 64> text{};
    const ssize_t n = read(fd.get(), text.data(), text.size() - 1);
    if (n <= 0) return 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.data(), &end, 10);
    return end != text.data() && (*end == '\n' || *end == '\0') ? value : 0;
}

// The whole of a small file of the system's, e.g. /proc/self/cgroup; empty when unreadable.
std::string whole_file(const char* path) {
    const Fd fd(open(path, O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!fd.open()) return text;
    std::array<char, 4096> chunk{};
    while (true) {
        const ssize_t n = read(fd.get(), chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return text;
        text.append(chunk.data(), static_cast<std::size_t>(n));
    }
}

// The tool, leader of a process group of its own. Every way out of a run ends the whole group
// and reaps it; a signal is only ever sent while the leader is unreaped, so its id (and with it
// the group's) cannot have passed to a stranger. The tool is looked at without being reaped
// until the run is over. No wait here blocks on one process without a bound (see EndingWait):
// a tool traced by a process that never waits for it shows its exit only to that tracer.
class GroupLeader {
  public:
    GroupLeader(pid_t pid, const std::string& home) noexcept
        : pid_(pid), exit_watch_(watch_exit(pid)), watchdog_(pid, home) {}
    GroupLeader(const GroupLeader&) = delete;
    GroupLeader& operator=(const GroupLeader&) = delete;
    ~GroupLeader() { end(); }

    // Ends the tool and everything it started at once.
    void end() noexcept {
        int status = 0;
        (void)end_all(status);
    }

    // A descriptor that becomes readable when the tool exits; -1 once it has, or where the
    // system has none (then look() finds the exit).
    [[nodiscard]] int exit_fd() const noexcept { return exited_ ? -1 : exit_watch_.get(); }
    [[nodiscard]] bool exit_watched() const noexcept { return exit_watch_.open(); }
    [[nodiscard]] bool exited() const noexcept { return exited_; }

    // Notes whether the tool has exited, without reaping it. Returns the signal that stopped it
    // (kill -STOP, or terminal I/O where it still has a terminal), or 0.
    int look() {
        if (exited_) return 0;
        // Looked at first: gone before waitid shows nothing means its exit is held from us.
        bool gone = false;
        if (exit_watch_.open()) {
            pollfd exit{exit_watch_.get(), POLLIN, 0};
            gone = poll(&exit, 1, 0) > 0 && exit.revents != 0;
        }
        siginfo_t info{};
        while (waitid(P_PID, static_cast<id_t>(pid_), &info,
                      WEXITED | WSTOPPED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            pid_ = -1;  // reaped behind our back: no longer ours to signal
            run_failed_with("waiting for the tool to exit", error);
        }
        if (info.si_pid == 0) {
            // Gone, yet not shown to us: a tracer holds its exit until it waits or ends.
            if (gone) {
                exited_ = true;
                exit_ = "its exit status held by its tracer";
            }
            return 0;
        }
        if (info.si_code == CLD_STOPPED) return info.si_status;
        exited_ = true;
        exit_ =
            describe_end(info.si_code == CLD_EXITED, info.si_status, info.si_code == CLD_DUMPED);
        return 0;
    }

    // How the tool ended, once look() has seen it exit.
    [[nodiscard]] std::optional<std::string> exit_description() const {
        return exited_ ? std::optional(exit_) : std::nullopt;
    }

    // Reaps the exited tool, then ends what is left of it. The wait status, or none when not
    // everything ended within the bound (what is left is then the watchdog's).
    [[nodiscard]] std::optional<int> finish() noexcept {
        int status = 0;
        if (!end_all(status)) return std::nullopt;
        return status;
    }

  private:
    // A descriptor that becomes readable when the tool exits, where the system has one.
    static Fd watch_exit(pid_t pid) noexcept {
#if AUTO_PICK_HAVE_PIDFD_OPEN
        return Fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
#else
        (void)pid;
        return {};
#endif
    }

    // Kills the tool's group and reaps the tool (its wait status into `status`), then ends what
    // it left outside its group: pass after pass, each also killing what has come to us since
    // (the tracer of a traced tool, the tracer of a traced orphan, once their parents ended).
    // The watchdog stands down only once all is gone; what is left when the bound passes (or an
    // interrupt comes) stays in its care for the program's end. Whether all has ended.
    bool end_all(int& status) noexcept {
        if (pid_ <= 0) return true;
        EndingWait wait;
        bool reaped = false;
        while (true) {
            if (!reaped) {
                kill(-pid_, SIGKILL);
                kill(pid_, SIGKILL);  // in case it never got its group
                pid_t got = 0;
                while ((got = waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
                }
                reaped = got == pid_ || (got < 0 && errno == ECHILD);
            }
            const bool rest_ended = end_inherited_pass(watchdog_pid(), reaped ? -1 : pid_);
            if (reaped && rest_ended) {
                pid_ = -1;
                watchdog_.stand_down();
                return true;
            }
            if (!wait.pause()) break;
        }
        give_up_on_children(watchdog_pid());
        pid_ = -1;
        watchdog_.hand_over();
        return false;
    }

    pid_t pid_;
    Fd exit_watch_;
    bool exited_ = false;
    std::string exit_;
    RunWatchdog watchdog_;
};

// Takes what the ended tool left in its pipes, without waiting for anything more.
void take_what_is_left(Fd& fd, ByteBuffer& into) {
    while (fd.open()) {
        const std::span<char> room = into.prepare(kReadChunk);
        const ssize_t n = read(fd.get(), room.data(), room.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        into.commit(static_cast<std::size_t>(n));
    }
}

// Until both outputs are at their end (whoever held them) and the tool has exited. The tool is
// looked at when its process descriptor says it exited, and otherwise every so often (without a
// descriptor, often enough to see a plain exit soon).
constexpr auto kLookEvery = std::chrono::milliseconds(50);
constexpr auto kExitLookEvery = std::chrono::milliseconds(10);

class Run final : public ToolProcess {
  public:
    Run(const ToolCommand& command, const RunOptions& options)
        : limit_(options.capture_limit),
          in_(make_pipe()),
          out_(make_output_pipe()),
          err_(make_output_pipe()),
          // Told before the tool exists, so that a program killed before it could name the
          // tool's session still has everything carrying the case's home ended.
          announced_(kSessionNotYetKnown, path_text(command.home)),
          tool_(spawn(command, options, in_, out_, err_), path_text(command.home)),
          payload_(command.payload.value_or("")),
          unsent_(payload_) {
        in_.read.reset();
        out_.write.reset();
        err_.write.reset();
        if (unsent_.empty()) in_.write.reset();
        for (Fd* fd : {&in_.write, &out_.read, &err_.read}) {
            if (fd->open()) set_nonblocking(fd->get());
        }
    }

    [[nodiscard]] bool streams_open() const noexcept {
        return in_.write.open() || out_.read.open() || err_.read.open();
    }

    [[nodiscard]] Progress wait(std::optional<Clock::time_point> until) override;
    [[nodiscard]] std::string stopped_by() override;
    [[nodiscard]] std::optional<std::string> exit_description() override;
    void end() noexcept override;
    [[nodiscard]] std::optional<ExitStatus> finish() override;
    [[nodiscard]] ByteBuffer take_out() override;
    [[nodiscard]] ByteBuffer take_err() override;

  private:
    std::size_t limit_;
    Pipe in_;
    Pipe out_;
    Pipe err_;
    SigpipeGuard sigpipe_guard_;
    const RunWatchdog announced_;
    GroupLeader tool_;
    std::string payload_;
    std::string_view unsent_;
    ByteBuffer out_bytes_;
    ByteBuffer err_bytes_;
    Clock::time_point looked_ = Clock::now();
    bool look_now_ = false;
};

ToolProcess::Progress Run::wait(std::optional<Clock::time_point> until) {
    ToolProcess::Progress progress;
    const bool open = streams_open();
    const auto now = Clock::now();
    if (look_now_ || !open || now - looked_ >= kLookEvery) {
        // A stopped tool would never finish: nothing here continues it.
        if (const int stop = tool_.look(); stop != 0) {
            progress.stopped_by = signal_name(stop);
            return progress;
        }
        looked_ = now;
        look_now_ = false;
    }
    if (!open && tool_.exited()) {
        progress.finished = true;
        return progress;
    }
    auto bound = tool_.exit_watched() || open ? kLookEvery : kExitLookEvery;
    if (until) {
        bound = std::min(bound, std::chrono::ceil<std::chrono::milliseconds>(
                                    std::max(*until - now, Clock::duration::zero())));
    }
    std::array<pollfd, 6> fds = {
        pollfd{in_.write.get(), POLLOUT, 0}, pollfd{out_.read.get(), POLLIN, 0},
        pollfd{err_.read.get(), POLLIN, 0},  pollfd{interrupt_wakeup_fd(), POLLIN, 0},
        pollfd{tool_.exit_fd(), POLLIN, 0},  pollfd{watchdog_gone_fd(), POLLIN, 0}};
    if (poll(fds.data(), fds.size(), static_cast<int>(bound.count())) < 0) {
        if (errno == EINTR) return progress;
        run_failed_with("waiting for the tool", errno);
    }
    look_now_ = fds[4].revents != 0;
    // Killed (by the tool, say): another takes over the runs in force before the run goes on,
    // so that a program killed outright later still has what its tool started ended.
    if (fds[5].revents != 0) prepare_watchdog();
    if (fds[0].revents != 0) {
        const ssize_t n = write(in_.write.get(), unsent_.data(), unsent_.size());
        if (n >= 0) {
            unsent_.remove_prefix(static_cast<std::size_t>(n));
            if (unsent_.empty()) in_.write.reset();
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            // The tool stopped reading (EPIPE) or its input broke: what it got is all.
            in_.write.reset();
        }
    }
    if (fds[1].revents != 0 && !read_some(out_.read, out_bytes_, limit_, "standard output")) {
        out_.read.reset();
    }
    if (fds[2].revents != 0 && !read_some(err_.read, err_bytes_, limit_, "standard error")) {
        err_.read.reset();
    }
    return progress;
}

std::string Run::stopped_by() {
    const int stop = tool_.look();
    return stop != 0 ? signal_name(stop) : std::string();
}

std::optional<std::string> Run::exit_description() {
    return tool_.exit_description();
}

void Run::end() noexcept {
    tool_.end();
}

std::optional<ExitStatus> Run::finish() {
    const std::optional<int> status = tool_.finish();
    if (!status) return std::nullopt;
    return ExitStatus{*status};
}

ByteBuffer Run::take_out() {
    take_what_is_left(out_.read, out_bytes_);
    return std::move(out_bytes_);
}

ByteBuffer Run::take_err() {
    take_what_is_left(err_.read, err_bytes_);
    return std::move(err_bytes_);
}

}  // namespace

unsigned long long usable_memory() noexcept {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    unsigned long long memory =
        pages > 0 && page_size > 0
            ? static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page_size)
            : 0;
    // The limits of the program's own cgroup and those above it, where the system has cgroups:
    // the kernel ends the program at the lowest, whatever the machine has.
    try {
        for (const std::string& limit_file : memory_limit_files(
                 whole_file("/proc/self/cgroup"), whole_file("/proc/self/mountinfo"))) {
            const unsigned long long limit = read_bytes_file(limit_file.c_str());
            if (limit != 0 && (memory == 0 || limit < memory)) memory = limit;
        }
    } catch (const std::bad_alloc&) {
        // No memory to read them: physical memory is all that is known.
    }
    return memory;
}

std::unique_ptr<ToolProcess> start_tool(const ToolCommand& command, const RunOptions& options) {
    default_child_signal();
#if AUTO_PICK_HAVE_CHILD_SUBREAPER
    // Orphans of the tool come to us, so that ending its group can reap them all. Without a
    // subreaper they go to init, which reaps them once the group is ended.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
    prepare_watchdog();
    return std::make_unique<Run>(command, options);
}
