#pragma once

#include <array>

// Creates a pipe whose ends are close-on-exec, and non-blocking when asked. In one call where
// the system has pipe2; else pipe then fcntl, which leaves a moment in which another thread's
// exec could inherit the ends (this program starts its tool from one thread at a time).
// Returns 0, or -1 with errno set.
int make_cloexec_pipe(std::array<int, 2>& ends, bool nonblocking) noexcept;
