#pragma once

#include <sys/types.h>

#include <string>

// A watchdog stands by for the program's runs, in a process of its own that outlives the program
// when the program is killed outright (kill -9, the out-of-memory killer, CTest's timeout before
// 3.27). Then it ends what the runs in force left, which the parent-death signal does not
// reach: every process of the tool's session (its children, a grandchild double-forked into a
// group of its own), every process that carries the case's home in its environment (a child
// that made a session of its own), and the whole process group of each (a process that keeps
// forking). It goes on until it has found nothing for a while, within a bound in time. The home
// it leaves to the next run's sweep, as after any kill. It keeps the program's standard output
// and error open until it has finished, so whoever reads the program's output sees its end only
// after that. One watchdog serves every run of the program (starting one per run would cost a
// fork each): started before the first tool, told of each run, and ended by the program's end.

// Starts the watchdog unless it runs already (one that has gone is reaped and replaced); before
// the tool starts, so that it holds none of the tool's pipes. Without a watchdog where none can
// be started.
void prepare_watchdog() noexcept;

// The watchdog's pid, which the end of a run leaves running; -1 when there is none.
[[nodiscard]] pid_t watchdog_pid() noexcept;

// A descriptor that becomes readable when the watchdog has gone (someone killed it); -1 when
// there is none. A run that sees it calls prepare_watchdog() to start another, which takes over
// the runs in force.
[[nodiscard]] int watchdog_gone_fd() noexcept;

// A run announced before its tool starts: only the home tells its processes.
inline constexpr pid_t kSessionNotYetKnown = -1;

// Tells the watchdog of one run for its life: the tool `session` (its pid: the tool leads a
// session of its own, or kSessionNotYetKnown) and the case's `home` (empty when unknown).
class RunWatchdog {
  public:
    RunWatchdog(pid_t session, const std::string& home) noexcept;
    RunWatchdog(const RunWatchdog&) = delete;
    RunWatchdog& operator=(const RunWatchdog&) = delete;
    ~RunWatchdog() { stand_down(); }

    // The program has ended the run itself: the watchdog forgets it.
    void stand_down() noexcept;
    // The program could not end the run: it stays in force until the program's end, when the
    // watchdog ends what is left of it, whatever runs come after.
    void hand_over() noexcept;

  private:
    int slot_ = -1;
};
