#pragma once

#include <sys/types.h>

#include <string>

// Stands by while the tool runs, in a process of its own that outlives the program when the
// program is killed outright (kill -9, the out-of-memory killer, CTest's timeout before 3.27).
// Then it ends what the tool left, which the parent-death signal does not reach: every process
// of the tool's session (its children, a grandchild double-forked into a group of its own) and
// every process that carries the case's home in its environment (a child that made a session of
// its own). The home it leaves to the next run's sweep, as after any kill. Until the watchdog has
// finished it keeps the program's standard output and error open, so whoever reads the
// program's output sees its end only after that.
class RunWatchdog {
  public:
    RunWatchdog() noexcept = default;
    // Starts standing by for the tool `session` (its pid: the tool leads a session of its own)
    // and the case's `home` (empty when unknown). Without a watchdog where none can be started.
    RunWatchdog(pid_t session, const std::string& home) noexcept;
    RunWatchdog(const RunWatchdog&) = delete;
    RunWatchdog& operator=(const RunWatchdog&) = delete;
    ~RunWatchdog() { stand_down(); }

    // The program lives to end the run itself: the watchdog is ended and reaped.
    void stand_down() noexcept;

  private:
    pid_t pid_ = -1;
    int lifeline_ = -1;  // the program's end: closed by its death
};
