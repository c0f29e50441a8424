#pragma once

namespace auto_pick {

// Serialises whole case bodies: each case changes the process environment and hands a copy of
// it to the tool, so no two cases may overlap.
class EnvironmentLockHolder {
  public:
    EnvironmentLockHolder(const EnvironmentLockHolder&) = delete;
    EnvironmentLockHolder& operator=(const EnvironmentLockHolder&) = delete;
    // Frees the lock; when a failure is unwinding through the holder, marks it abandoned first.
    ~EnvironmentLockHolder();

  private:
    friend EnvironmentLockHolder acquire_environment_lock();
    EnvironmentLockHolder();

    int exceptions_at_acquire_;
};

// Blocks until the lock is free. Never fails, abandoned or not.
[[nodiscard]] EnvironmentLockHolder acquire_environment_lock();

// True once any case has failed while holding the lock; never cleared.
[[nodiscard]] bool environment_lock_abandoned() noexcept;

}  // namespace auto_pick
