#pragma once

#include <sys/types.h>

namespace auto_pick {

// What the keeper of a run can do for the processes below it, as far as the system allows. Each
// is called in the keeper or in the tool, between fork and exec, and allocates nothing.

// Makes this process the reaper of every orphan among its descendants, so that all the tool
// leaves comes back to it; false where the system has no such thing (the orphans pass to init).
bool adopt_orphans() noexcept;

// In the tool before exec: it is killed when its parent, the keeper, ends. False when the
// parent has ended already.
bool die_with_parent(pid_t parent) noexcept;

// A descriptor that becomes readable once `child` has exited, even while a tracer holds its exit
// status; -1 where the system has none.
[[nodiscard]] int exit_descriptor(pid_t child) noexcept;

// Kills every child of this process: each on its own, and with its whole process group where it
// leads one. Children are unreaped until this process waits for them, so their pids, and the
// groups they lead, name nothing else. Where the system cannot list children, only the tool is
// one (no orphan comes here), and the caller ends its group itself.
void kill_children() noexcept;

}  // namespace auto_pick
