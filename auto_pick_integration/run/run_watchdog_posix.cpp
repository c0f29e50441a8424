// Without the parent-death signal (the portable route) a program killed outright leaves its tool
// running, and no watchdog stands by.

#include "run_watchdog.hpp"

void prepare_watchdog() noexcept {}

pid_t watchdog_pid() noexcept {
    return -1;
}

int watchdog_gone_fd() noexcept {
    return -1;
}

RunWatchdog::RunWatchdog(pid_t /*session*/, const std::string& /*home*/) noexcept {}

void RunWatchdog::stand_down() noexcept {}

void RunWatchdog::hand_over() noexcept {}
