#include "interruption.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform_features.hpp"

namespace auto_pick {

namespace {

// SIGQUIT (Ctrl-\) too: it asks the program to stop like the others, with a core dump as well.
constexpr std::array kInterrupts = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

std::atomic<int> pending{0};
std::atomic<int> deferrals{0};
std::atomic<int> wakeup_read{-1};
std::atomic<int> wakeup_write{-1};

void default_and_unblock(int sig) noexcept {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
}

void wake_up() noexcept {
    const char byte = 0;
    const int fd = wakeup_write.load();
    if (fd >= 0) (void)!write(fd, &byte, 1);
}

void on_interrupt(int sig) {
    const int saved_errno = errno;
    int none = 0;
    pending.compare_exchange_strong(none, sig);
    if (deferrals.load() == 0) {
        // Nothing to give back: end now, as if there were no handler.
        default_and_unblock(sig);
        (void)raise(sig);
    }
    wake_up();
    errno = saved_errno;
}

void on_child(int /*sig*/) {
    const int saved_errno = errno;
    wake_up();
    errno = saved_errno;
}

void make_wakeup_pipe() noexcept {
    std::array<int, 2> wakeup{};
    if (wakeup_read.load() < 0 && make_cloexec_pipe(wakeup, true) == 0) {
        wakeup_read.store(wakeup[0]);
        wakeup_write.store(wakeup[1]);
    }
}

}  // namespace

void install_interrupt_handlers() {
    make_wakeup_pipe();
    for (const int sig : kInterrupts) {
        struct sigaction current {};
        if (sigaction(sig, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
        struct sigaction handler {};
        handler.sa_handler = on_interrupt;
        // The other interrupts wait while one is being noted; system calls resume afterwards,
        // and the waits of a run watch the wake-up descriptor instead.
        sigemptyset(&handler.sa_mask);
        for (const int other : kInterrupts) sigaddset(&handler.sa_mask, other);
        handler.sa_flags = SA_RESTART;
        sigaction(sig, &handler, nullptr);
    }
}

int pending_interrupt() noexcept {
    return pending.load();
}

int wakeup_fd() noexcept {
    return wakeup_read.load();
}

void drain_wakeups() noexcept {
    std::array<char, 64> bytes{};
    while (read(wakeup_read.load(), bytes.data(), bytes.size()) > 0) {
    }
}

void watch_children() {
    make_wakeup_pipe();
    struct sigaction handler {};
    handler.sa_handler = on_child;
    handler.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&handler.sa_mask);
    sigaction(SIGCHLD, &handler, nullptr);
}

void end_by_signal(int sig) noexcept {
    (void)std::fflush(stdout);
    (void)std::fflush(stderr);
    default_and_unblock(sig);
    (void)raise(sig);
    _exit(128 + sig);  // only if the signal could not end the process
}

InterruptDeferral::InterruptDeferral() noexcept {
    deferrals.fetch_add(1);
}

InterruptDeferral::~InterruptDeferral() {
    deferrals.fetch_sub(1);
}

std::string interrupted_statement(int sig) {
    return "interrupted by " + signal_name(sig);
}

const char* signal_abbreviation(int sig) noexcept {
#if AUTO_PICK_HAVE_SIGABBREV_NP
    return sigabbrev_np(sig);
#else
    // The numbers differ between systems; the names do not.
    static constexpr std::pair<int, const char*> kNames[] = {
        {SIGHUP, "HUP"},       {SIGINT, "INT"},   {SIGQUIT, "QUIT"}, {SIGILL, "ILL"},
        {SIGTRAP, "TRAP"},     {SIGABRT, "ABRT"}, {SIGBUS, "BUS"},   {SIGFPE, "FPE"},
        {SIGKILL, "KILL"},     {SIGUSR1, "USR1"}, {SIGSEGV, "SEGV"}, {SIGUSR2, "USR2"},
        {SIGPIPE, "PIPE"},     {SIGALRM, "ALRM"}, {SIGTERM, "TERM"}, {SIGCHLD, "CHLD"},
        {SIGCONT, "CONT"},     {SIGSTOP, "STOP"}, {SIGTSTP, "TSTP"}, {SIGTTIN, "TTIN"},
        {SIGTTOU, "TTOU"},     {SIGURG, "URG"},   {SIGXCPU, "XCPU"}, {SIGXFSZ, "XFSZ"},
        {SIGVTALRM, "VTALRM"}, {SIGPROF, "PROF"}, {SIGSYS, "SYS"},
    };
    for (const auto& [number, name] : kNames) {
        if (number == sig) return name;
    }
    return nullptr;
#endif
}

std::string signal_name(int sig) {
    const char* abbrev = signal_abbreviation(sig);
    return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

int make_cloexec_pipe(std::array<int, 2>& ends, bool nonblocking) noexcept {
#if AUTO_PICK_HAVE_PIPE2
    return pipe2(ends.data(), O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0));
#else
    if (pipe(ends.data()) != 0) return -1;
    for (const int end : ends) {
        const int fd_flags = fcntl(end, F_GETFD);
        const int status_flags = fcntl(end, F_GETFL);
        if (fd_flags < 0 || status_flags < 0 || fcntl(end, F_SETFD, fd_flags | FD_CLOEXEC) != 0 ||
            (nonblocking && fcntl(end, F_SETFL, status_flags | O_NONBLOCK) != 0)) {
            const int error = errno;
            close(ends[0]);
            close(ends[1]);
            errno = error;
            return -1;
        }
    }
    return 0;
#endif
}

void close_descriptors_from(int first) noexcept {
#if AUTO_PICK_HAVE_CLOSE_RANGE
    if (close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
#endif
    rlimit limit{};
    long end = 1L << 20;  // the scan's bound when the limit is unlimited or huge
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < static_cast<rlim_t>(end)) {
        end = static_cast<long>(limit.rlim_cur);
    }
    for (long fd = first; fd < end; ++fd) close(static_cast<int>(fd));
}

}  // namespace auto_pick
