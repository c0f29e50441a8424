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

// A descriptor that becomes readable once an interrupt is pending (-1 without handlers), so a
// wait on the tool's streams can notice it.
[[nodiscard]] int interrupt_wakeup_fd() noexcept;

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
