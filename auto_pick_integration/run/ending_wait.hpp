#pragma once

#include <chrono>

// How long the end of a run may wait for what it kills to be gone. A process that cannot be
// reaped at once (one traced by a process that does not wait for it, one frozen by a cgroup,
// one stuck in the kernel) must not hold the program for ever: the end waits in short steps,
// within a bound, and stops early when an interrupt arrives that was not pending as it began.
class EndingWait {
  public:
    EndingWait() noexcept;

    // Waits a moment; false once the bound has passed or a new interrupt has come.
    [[nodiscard]] bool pause() noexcept;

  private:
    std::chrono::steady_clock::time_point until_;
    bool watch_interrupts_;
    int step_ms_ = 1;
};

// The bound of the end of a run: far beyond what killing and reaping takes.
inline constexpr std::chrono::seconds kEndingBound{5};
