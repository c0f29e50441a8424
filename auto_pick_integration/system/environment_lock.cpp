#include "environment_lock.hpp"

#include <atomic>
#include <exception>
#include <mutex>

namespace auto_pick {

namespace {
// Both are constant-initialised, so they exist before any case can run.
std::mutex environment_mutex;
std::atomic<bool> abandoned{false};
}  // namespace

EnvironmentLockHolder::EnvironmentLockHolder()
    : exceptions_at_acquire_(std::uncaught_exceptions()) {
    environment_mutex.lock();
}

EnvironmentLockHolder::~EnvironmentLockHolder() {
    if (std::uncaught_exceptions() > exceptions_at_acquire_) {
        abandoned.store(true, std::memory_order_relaxed);
    }
    environment_mutex.unlock();
}

EnvironmentLockHolder acquire_environment_lock() {
    return {};
}

bool environment_lock_abandoned() noexcept {
    return abandoned.load(std::memory_order_relaxed);
}

}  // namespace auto_pick
