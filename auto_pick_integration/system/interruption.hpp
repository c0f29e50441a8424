#pragma once

#include <string>

namespace auto_pick {

// What happens when the program is asked to stop (SIGINT, SIGTERM, SIGHUP, SIGQUIT) while a case
// holds something that must be given back: the signal is noted and the case winds down through its
// usual releases (the tool ended, the environment restored, the scratch home removed); the program
// then ends by the same signal. Outside a case the signal ends the program at once, as usual.

// Installs the handlers; a signal that is ignored when the program starts stays ignored.
void install_interrupt_handlers();

// The signal that asked the program to stop, or 0.
[[nodiscard]] int pending_interrupt() noexcept;

#ifndef _WIN32
// A descriptor that becomes readable once an interrupt is pending or, once watch_children() has
// been called, a child has ended (-1 before either), so a wait on the tool's streams notices both.
[[nodiscard]] int wakeup_fd() noexcept;
// Reads what the wake-up descriptor holds, before the state it announces is looked at again.
void drain_wakeups() noexcept;
// Has every ended child wake wakeup_fd(). A SIGCHLD ignored when the program started (kept
// across exec) would have the kernel reap the tool by itself, leaving nothing to wait for.
void watch_children();
#endif

// Ends the program by `sig` with the default action, after flushing the standard streams.
[[noreturn]] void end_by_signal(int sig) noexcept;

// Held while there is something an interrupt must not leave behind (a scratch home): the
// handler then only notes the signal instead of ending the program.
class InterruptDeferral {
  public:
    InterruptDeferral() noexcept;
    InterruptDeferral(const InterruptDeferral&) = delete;
    InterruptDeferral& operator=(const InterruptDeferral&) = delete;
    ~InterruptDeferral();
};

// "interrupted by SIGNAME", the opening of the failure that reports an interrupted case.
[[nodiscard]] std::string interrupted_statement(int sig);

}  // namespace auto_pick
