#pragma once

#include <array>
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

#ifndef _WIN32
// Signals by name, and this process's descriptors, as a run and the interrupt wake-up use them.

// The abbreviated name of signal `sig` without its "SIG" prefix ("TERM"), or nullptr for a
// number without one. From sigabbrev_np where the C library has it, else from a table of the
// signals POSIX names.
[[nodiscard]] const char* signal_abbreviation(int sig) noexcept;

// "SIGTERM", or "signal N" for a number without a name.
[[nodiscard]] std::string signal_name(int sig);

// This process's descriptors: the pipes it makes for its tool and its own wake-ups, and what a
// child keeps of them. The standard streams are open (the program opens a closed one on the null
// device first thing), so no pipe end lands on 0, 1 or 2, where wiring a child's streams would
// clobber it.

// Creates a pipe whose ends are close-on-exec, and non-blocking when asked. In one call where
// the system has pipe2; else pipe then fcntl, which leaves a moment in which another thread's
// exec could inherit the ends (this program starts its tool from one thread at a time).
// Returns 0, or -1 with errno set.
int make_cloexec_pipe(std::array<int, 2>& ends, bool nonblocking) noexcept;

// Closes every descriptor from `first` upwards, in a child between vfork and exec: no
// allocation. Through close_range where the system has it, else by number up to the descriptor
// limit (at most 2^20).
void close_descriptors_from(int first) noexcept;
#endif

}  // namespace auto_pick
