// Without the parent-death signal (the portable route) a program killed outright leaves its tool
// running, and nothing stands by.

#include "run_watchdog.hpp"

RunWatchdog::RunWatchdog(pid_t /*session*/, const std::string& /*home*/) noexcept {}

void RunWatchdog::stand_down() noexcept {}
