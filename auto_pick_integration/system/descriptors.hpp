#pragma once

#include <array>

namespace auto_pick {

// This process's descriptors: the pipes it makes for its tool and its own wake-ups, and what a
// child keeps of them. The standard streams are open (the program opens a closed one on the null
// device first thing), so no pipe end lands on 0, 1 or 2, where wiring a child's streams would
// clobber it.

// Creates a pipe whose ends are close-on-exec, and non-blocking when asked. In one call where
// the system has pipe2; else pipe then fcntl, which leaves a moment in which another thread's
// exec could inherit the ends (this program starts its tool from one thread at a time).
// Returns 0, or -1 with errno set.
int make_cloexec_pipe(std::array<int, 2>& ends, bool nonblocking) noexcept;

// Closes every descriptor from `first` upwards, in a child between vfork and exec: no
// allocation. Through close_range where the system has it, else by number up to the descriptor
// limit (at most 2^20).
void close_descriptors_from(int first) noexcept;

}  // namespace auto_pick
