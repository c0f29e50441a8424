#include "interruption.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "descriptors.hpp"
#include "signal_names.hpp"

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

}  // namespace auto_pick
