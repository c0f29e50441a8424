#include "ending_wait.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "interruption.hpp"

EndingWait::EndingWait() noexcept
    : until_(std::chrono::steady_clock::now() + kEndingBound),
      // An interrupt already pending is the reason for this end, not a reason to cut it short.
      watch_interrupts_(pending_interrupt() == 0) {}

bool EndingWait::pause() noexcept {
    constexpr int kLongestStepMs = 20;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until_ - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) return false;
    const int timeout = static_cast<int>(std::min<long long>(left, step_ms_));
    step_ms_ = std::min(step_ms_ * 2, kLongestStepMs);
    pollfd interrupt{watch_interrupts_ ? interrupt_wakeup_fd() : -1, POLLIN, 0};
    if (poll(&interrupt, 1, timeout) < 0 && errno != EINTR) return false;
    return !(watch_interrupts_ && pending_interrupt() != 0);
}
