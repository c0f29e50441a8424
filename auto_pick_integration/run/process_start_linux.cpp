// The Linux start: vfork, then only system calls in the child until exec.

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

#include "descriptors.hpp"
#include "process_start.hpp"

namespace {

// Everything the child needs between vfork and exec: it may only make async-signal-safe calls
// and must not allocate.
struct ChildPlan {
    const ProcessStart* start;
    int report;  // close-on-exec; carries errno back if exec fails
    pid_t parent;
};

// Sets every signal's disposition to the default and unblocks them all. Through the system
// calls themselves: the C library refuses to touch its internal signals, yet they may arrive
// here ignored (posix_spawn leaves them so in the processes it starts, such as this one under
// make or ctest) and an ignored signal stays ignored across exec; and sanitizer runtimes
// intercept the library calls.
void reset_signals() noexcept {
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
}

[[noreturn]] void become_tool(const ChildPlan& plan) noexcept {
    const ProcessStart& start = *plan.start;
    // A session of its own, and so a process group of its own (ended as a whole when the run
    // ends) and no controlling terminal, as an agent host runs a hook: a tool that reaches for
    // the terminal (stty, /dev/tty) gets an error instead of being stopped in the background.
    setsid();
    // Dies with the program even when the program is killed outright; checked after asking,
    // since the program may have died before.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != plan.parent) _exit(127);
    // The tool starts as if from a fresh shell: every signal at its default, none blocked.
    reset_signals();

    int error = 0;
    if (dup2(start.in, STDIN_FILENO) < 0 || dup2(start.out, STDOUT_FILENO) < 0 ||
        dup2(start.err, STDERR_FILENO) < 0) {
        error = errno;
    } else {
        // Whatever else the test process has open, even without close-on-exec, stays out.
        close_descriptors_from(STDERR_FILENO + 1, plan.report);
        if (start.search_path) {
            execvpe(start.program, start.argv, start.envp);
        } else {
            execve(start.program, start.argv, start.envp);
        }
        error = errno;
    }
    while (write(plan.report, &error, sizeof error) < 0 && errno == EINTR) {
    }
    _exit(127);
}

}  // namespace

Started start_process(const ProcessStart& start) noexcept {
    // The exec failure report, above the standard streams so the child's dup2 cannot clobber it.
    std::array<int, 2> report{};
    if (make_pipe_above_standard_streams(report) != 0) return {-1, errno};
    const ChildPlan plan{&start, report[1], getpid()};

    // No handler of this process may run in the child while it shares our memory.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = vfork();
    if (pid == 0) become_tool(plan);
    const int vfork_error = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    close(report[1]);
    if (pid < 0) {
        close(report[0]);
        return {-1, vfork_error};
    }

    int exec_error = 0;
    ssize_t n = 0;
    while ((n = read(report[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (n > 0) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return {-1, exec_error};
    }
    return {pid, 0};
}

bool children_die_with_parent() noexcept {
    return true;
}
