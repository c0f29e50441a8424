#pragma once

#include <sys/types.h>

// What a run leaves that the tool's process group does not reach: a process that made a session
// or a group of its own (setsid, a double fork). With this program the subreaper of what its
// children leave, each such orphan becomes a child of ours once its own parents are gone.

// One pass over the children of this process: kills each, and reaps each that has ended. The
// program starts no process but its tool and the watchdog, so every other child it has is the
// tool's or an orphan of it. `spare` (the watchdog, a child of ours too) is left running, and
// `tool` (while its own wait status is still wanted; -1 after) is killed but not reaped.
// Returns whether it found no child but those two (a child reaped in a pass may have handed
// children on to the next). Never blocks: a child that cannot be
// reaped yet (a zombie shown only to its tracer until the tracer ends) is looked at again on the
// next pass, which kills whatever has come to us meanwhile (that tracer, once its parent ended).
// Where the program is no subreaper, the orphans pass to init instead, out of reach (see the
// documentation), and a pass finds nothing.
[[nodiscard]] bool end_inherited_pass(pid_t spare, pid_t tool) noexcept;

// The program gives up on the children it could not end (its end of a run ran out of time):
// later passes still kill and reap them, but no longer wait for them, so that one child that
// cannot end does not fail every run after it.
void give_up_on_children(pid_t spare) noexcept;
