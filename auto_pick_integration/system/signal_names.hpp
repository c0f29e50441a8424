#pragma once

#include <string>

namespace auto_pick {

// The abbreviated name of signal `sig` without its "SIG" prefix ("TERM"), or nullptr for a
// number without one. From sigabbrev_np where the C library has it, else from a table of the
// signals POSIX names.
[[nodiscard]] const char* signal_abbreviation(int sig) noexcept;

// "SIGTERM", or "signal N" for a number without a name.
[[nodiscard]] std::string signal_name(int sig);

}  // namespace auto_pick
