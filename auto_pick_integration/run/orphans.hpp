#pragma once

#include <sys/types.h>

#include <vector>

namespace auto_pick {

// What the system lets the program do about the processes its tool leaves: each a system call
// or two, where the system has it. What a run does with them is in tool_process_posix.cpp.

// As the program starts: makes it the reaper of every orphan among its descendants, so that
// what a tool leaves outside its group comes back to it, but only when it has no child yet. A
// child inherited through exec (`sh -c 'helper & exec auto_pick_integration'`) is not the
// program's to end, and a reaper could not tell it from a tool's.
void adopt_orphans_if_childless() noexcept;

// Whether orphans come to this process: then every child it has is its tools' doing.
[[nodiscard]] bool adopts_orphans() noexcept;

// In the tool between fork and exec: it is killed when its parent, the program, ends. False
// when the parent has ended already.
bool die_with_parent(pid_t parent) noexcept;

// A descriptor that becomes readable once `child` has exited, even while a tracer holds its exit
// status; -1 where the system has none.
[[nodiscard]] int exit_descriptor(pid_t child) noexcept;

// Every child of this process, where orphans come to it; none elsewhere. No scan of /proc when
// one look finds none. Its children are unreaped until it waits for them, so their pids, and the
// groups they lead, name nothing else.
[[nodiscard]] std::vector<pid_t> children();

}  // namespace auto_pick
