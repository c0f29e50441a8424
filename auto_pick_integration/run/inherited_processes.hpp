#pragma once

#include <sys/types.h>

// What a run leaves that the tool's process group does not reach: a process that made a session
// or a group of its own (setsid, a double fork). With this program the subreaper of what its
// children leave, each such orphan becomes a child of ours once its own parents are gone.

// Kills and reaps every child this process has, again and again until none is left: each one
// ended hands its own children on to us. The program starts no process but its tool, so every
// child it has once a run is over is the tool's. Where the program is no subreaper, the orphans
// pass to init instead and are out of reach (see README).
// `spare` (the watchdog, a child of ours too) is left running.
void end_inherited_processes(pid_t spare) noexcept;
