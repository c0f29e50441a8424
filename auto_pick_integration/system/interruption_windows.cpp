#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdio>

#include "interruption.hpp"

namespace auto_pick {

// Windows has no signals to send a program: Ctrl-C and Ctrl-Break reach a console program as
// console events, and closing its console as a third. They are noted as SIGINT, SIGBREAK and
// SIGTERM, the numbers the C runtime gives them.

namespace {

std::atomic<int> pending{0};
std::atomic<int> deferrals{0};

// Runs on a thread of its own, which the system starts for the event.
BOOL WINAPI on_console_event(DWORD event) {
    int sig = SIGTERM;
    if (event == CTRL_C_EVENT) sig = SIGINT;
    if (event == CTRL_BREAK_EVENT) sig = SIGBREAK;
    int none = 0;
    pending.compare_exchange_strong(none, sig);
    // Nothing to give back: the next handler (the system's own) ends the program at once.
    return deferrals.load() == 0 ? FALSE : TRUE;
}

}  // namespace

void install_interrupt_handlers() {
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

int pending_interrupt() noexcept {
    return pending.load();
}

void end_by_signal(int /*sig*/) noexcept {
    (void)std::fflush(stdout);
    (void)std::fflush(stderr);
    // The status a console program ended by Ctrl-C reports.
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

InterruptDeferral::InterruptDeferral() noexcept {
    deferrals.fetch_add(1);
}

InterruptDeferral::~InterruptDeferral() {
    deferrals.fetch_sub(1);
}

std::string interrupted_statement(int sig) {
    switch (sig) {
        case SIGINT: return "interrupted by SIGINT (Ctrl-C)";
        case SIGBREAK: return "interrupted by SIGBREAK (Ctrl-Break)";
        case SIGTERM: return "interrupted by SIGTERM (console closed)";
        default: return "interrupted by signal " + std::to_string(sig);
    }
}

}  // namespace auto_pick
