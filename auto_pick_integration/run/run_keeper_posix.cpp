// The keeper's algorithm, the same on every POSIX system; what the system adds (a reaper of
// orphans, the parent-death signal, process descriptors) is in descendants_*.cpp.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string_view>

#include "descendants.hpp"
#include "descriptors.hpp"
#include "run_keeper.hpp"
#include "run_outcome.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX names it nowhere

namespace auto_pick {

namespace {

// The write end of the pipe that each SIGCHLD wakes the keeper through.
int child_wakeup = -1;

void on_child(int /*sig*/) {
    const int saved = errno;
    const char byte = 0;
    (void)!write(child_wakeup, &byte, 1);
    errno = saved;
}

void tell(int link, KeeperNews news) noexcept {
    while (send(link, &news, sizeof news, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

[[noreturn]] void become_tool(const KeeperPlan& plan, int report, pid_t keeper) noexcept {
    // A session of its own, and so a process group of its own and no controlling terminal, as an
    // agent host runs a hook: a tool that reaches for the terminal (stty, /dev/tty) gets an
    // error instead of being stopped in the background.
    setsid();
    if (!die_with_parent(keeper)) _exit(127);
    // As if from a fresh shell: every signal at its default (an ignored one would stay ignored
    // across exec), none blocked.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) (void)sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int error = 0;
    if (dup2(plan.in, STDIN_FILENO) < 0 || dup2(plan.out, STDOUT_FILENO) < 0 ||
        dup2(plan.err, STDERR_FILENO) < 0) {
        error = errno;
    } else {
        // Nothing else is open without close-on-exec: the keeper closed all it inherited.
        if (plan.search_path) {
            environ = const_cast<char**>(plan.envp);  // execvp searches the tool's PATH
            execvp(plan.program, plan.argv);
        } else {
            execve(plan.program, plan.argv, plan.envp);
        }
        error = errno;
    }
    while (write(report, &error, sizeof error) < 0 && errno == EINTR) {
    }
    _exit(127);
}

// Starts the tool; its pid, or -1 with `error` set.
pid_t start_tool(const KeeperPlan& plan, int& error) noexcept {
    std::array<int, 2> report{};
    if (make_cloexec_pipe(report, false) != 0) {
        error = errno;
        return -1;
    }
    const pid_t keeper = getpid();
    const pid_t pid = fork();
    if (pid == 0) become_tool(plan, report[1], keeper);
    error = errno;
    close(report[1]);
    if (pid < 0) {
        close(report[0]);
        return -1;
    }
    int exec_error = 0;
    ssize_t n = 0;
    while ((n = read(report[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (n <= 0) return pid;
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    error = exec_error;
    return -1;
}

class Keeper {
  public:
    Keeper(const KeeperPlan& plan, int wakeup, pid_t tool, bool adopts) noexcept
        : link_(plan.link),
          wakeup_(wakeup),
          tool_(tool),
          exit_(exit_descriptor(tool)),
          adopts_(adopts),
          feed_(plan.feed),
          unsent_(plan.payload, plan.payload_size) {
        if (unsent_.empty()) close_feed();
    }

    // Until the program asks for the end (a byte on the link) or is gone (its end of file).
    void watch() noexcept {
        while (true) {
            std::array<pollfd, 4> fds = {pollfd{link_, POLLIN, 0}, pollfd{wakeup_, POLLIN, 0},
                                         pollfd{told_exit_ ? -1 : exit_, POLLIN, 0},
                                         pollfd{feed_, POLLOUT, 0}};
            if (poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[3].revents != 0) feed();
            // The process descriptor first: readable, yet no exit to reap, means a tracer
            // holds the tool's exit status.
            const bool gone = fds[2].revents != 0;
            drain_wakeups();
            bool none_left = false;
            if (adopts_) {
                none_left = reap();
            } else {
                look_at_tool();
            }
            if (gone && !told_exit_) {
                tell(link_, {KeeperNews::exited, kStatusHeld});
                told_exit_ = true;
            }
            // Where orphans come here, no child left means that everything has ended: the end is
            // told at once, without waiting to be asked.
            if (fds[0].revents != 0 || none_left) return;
        }
    }

    // Ends the tool and everything below the keeper, pass after pass, each also killing what
    // has come to the keeper since (the tracer of a traced tool, once the tool is gone), until
    // nothing is left or the bound passes. Whether everything ended.
    bool end_all() noexcept {
        const auto until = std::chrono::steady_clock::now() + kEndingBound;
        while (true) {
            // The tool's group by its number only while the tool is unreaped: it names no other.
            if (!reaped_) {
                kill(-tool_, SIGKILL);
                kill(tool_, SIGKILL);
            }
            reap();
            siginfo_t info{};
            if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
                if (errno == ECHILD) return true;
                if (errno != EINTR) return false;
                continue;
            }
            if (info.si_pid != 0) continue;  // one ended meanwhile: reap it first
            kill_children();
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd wakeup{wakeup_, POLLIN, 0};
            (void)poll(&wakeup, 1, static_cast<int>(std::min<long long>(left.count(), 20)));
            drain_wakeups();
        }
    }

    // The tool's wait status, or kStatusHeld while it is unreaped.
    [[nodiscard]] int status() const noexcept { return reaped_ ? status_ : kStatusHeld; }

  private:
    // Writes what the tool's input can take of the payload; closes the input once all is
    // written, or once the tool has stopped reading (EPIPE): what it got is all.
    void feed() noexcept {
        const ssize_t n = write(feed_, unsent_.data(), unsent_.size());
        if (n >= 0) {
            unsent_.remove_prefix(static_cast<std::size_t>(n));
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            unsent_ = {};
        }
        if (unsent_.empty()) close_feed();
    }
    void close_feed() noexcept {
        close(feed_);
        feed_ = -1;
    }

    void drain_wakeups() const noexcept {
        std::array<char, 64> bytes{};
        while (read(wakeup_, bytes.data(), bytes.size()) > 0) {
        }
    }

    // Where orphans come to the keeper, the tool is reaped as soon as it exits, with them (or
    // they would pile up as zombies); what is left of its group comes to the keeper as well.
    // Elsewhere the tool is its only child, looked at without being reaped until the end, so
    // that its pid, and its group's, name nothing else while the group is killed.
    void look_at_tool() noexcept {
        siginfo_t info{};
        while (waitid(P_PID, static_cast<id_t>(tool_), &info, WSTOPPED | WCONTINUED | WNOHANG) ==
                   0 &&
               info.si_pid != 0) {
            if (info.si_code == CLD_CONTINUED) {
                tell(link_, {KeeperNews::continued, 0});
            } else {
                tell(link_, {KeeperNews::stopped, info.si_status});
            }
            info = {};
        }
        info = {};
        if (told_exit_ ||
            waitid(P_PID, static_cast<id_t>(tool_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid == 0) {
            return;
        }
        // As waitpid would give it.
        const int status = info.si_code == CLD_EXITED
                               ? (info.si_status & 0xff) << 8
                               : info.si_status | (info.si_code == CLD_DUMPED ? 0x80 : 0);
        tell(link_, {KeeperNews::exited, status});
        told_exit_ = true;
    }

    // Reaps every child that has ended (the tool, or an orphan of it), and tells the program
    // how the tool stops, goes on and exits. Whether no child is left.
    bool reap() noexcept {
        while (true) {
            int status = 0;
            const pid_t pid = waitpid(-1, &status, WNOHANG | WUNTRACED | WCONTINUED);
            if (pid < 0 && errno == EINTR) continue;
            if (pid <= 0) return pid < 0 && errno == ECHILD;
            if (pid != tool_ || reaped_) continue;
            if (WIFSTOPPED(status)) {
                tell(link_, {KeeperNews::stopped, WSTOPSIG(status)});
            } else if (WIFCONTINUED(status)) {
                tell(link_, {KeeperNews::continued, 0});
            } else {
                reaped_ = true;
                status_ = status;
                if (!told_exit_) tell(link_, {KeeperNews::exited, status});
                told_exit_ = true;
            }
        }
    }

    int link_;
    int wakeup_;
    pid_t tool_;
    int exit_;
    bool adopts_;
    int feed_;
    std::string_view unsent_;
    bool reaped_ = false;
    bool told_exit_ = false;
    int status_ = 0;
};

}  // namespace

void keep_run(const KeeperPlan& plan) noexcept {
    // A process group of its own: a signal meant for the program's job (Ctrl-C) does not end the
    // keeper before the program has had it end the run.
    setpgid(0, 0);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) (void)signal(sig, SIG_IGN);
    // Nothing of the program's but the run's own ends and the standard streams, which stay open
    // until the keeper is done: whoever reads the program's output sees its end only after that.
    close_descriptors_from(STDERR_FILENO + 1,
                           std::array{plan.in, plan.out, plan.err, plan.feed, plan.link});
    std::array<int, 2> wakeup{};
    if (make_cloexec_pipe(wakeup, true) != 0) {
        tell(plan.link, {KeeperNews::not_started, errno});
        _exit(0);
    }
    child_wakeup = wakeup[1];
    struct sigaction child {};
    child.sa_handler = on_child;
    child.sa_flags = SA_RESTART;
    sigemptyset(&child.sa_mask);
    sigaction(SIGCHLD, &child, nullptr);
    sigset_t only_child;
    sigemptyset(&only_child);
    sigaddset(&only_child, SIGCHLD);
    sigprocmask(SIG_UNBLOCK, &only_child, nullptr);
    const bool adopts = adopt_orphans();

    int error = 0;
    const pid_t tool = start_tool(plan, error);
    for (const int end : {plan.in, plan.out, plan.err}) close(end);
    if (tool < 0) {
        tell(plan.link, {KeeperNews::not_started, error});
        _exit(0);
    }
    tell(plan.link, {KeeperNews::started, tool});
    Keeper keeper(plan, wakeup[0], tool, adopts);
    keeper.watch();
    if (keeper.end_all()) {
        tell(plan.link, {KeeperNews::ended, keeper.status()});
    } else {
        tell(plan.link, {KeeperNews::not_ended, 0});
    }
    _exit(0);
}

}  // namespace auto_pick
