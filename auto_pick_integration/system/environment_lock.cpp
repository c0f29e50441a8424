#include "environment_lock.hpp"

#include <atomic>

namespace auto_pick {

namespace {
// Both are constant-initialised, so they exist before any case can run.
std::mutex environment_mutex;
std::atomic<bool> abandoned{false};
}  // namespace

EnvironmentLockHolder acquire_environment_lock() {
    return EnvironmentLockHolder(environment_mutex);
}

void abandon_environment_lock() noexcept {
    abandoned.store(true, std::memory_order_relaxed);
}

bool environment_lock_abandoned() noexcept {
    return abandoned.load(std::memory_order_relaxed);
}

}  // namespace auto_pick
