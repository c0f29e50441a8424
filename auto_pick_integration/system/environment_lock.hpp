#pragma once

#include <mutex>

namespace auto_pick {

// Serialises whole case bodies: each case changes the process environment and hands a copy of
// it to the tool, so no two cases may overlap.
using EnvironmentLockHolder = std::unique_lock<std::mutex>;

// Blocks until the lock is free. Never fails, abandoned or not.
[[nodiscard]] EnvironmentLockHolder acquire_environment_lock();

// Marks the lock abandoned: a case failed while holding it.
void abandon_environment_lock() noexcept;

// True once any case has failed while holding the lock; never cleared.
[[nodiscard]] bool environment_lock_abandoned() noexcept;

}  // namespace auto_pick
