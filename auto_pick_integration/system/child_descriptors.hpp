#pragma once

// Closes every descriptor from `first` upwards except `keep`, in a child between vfork and exec:
// only system calls, no allocation. Uses close_range where the kernel offers it; where it is
// missing or refused (kernels before 5.9, seccomp profiles), walks /proc/self/fd, and without
// /proc every number below the descriptor limit.
void close_descriptors_from(int first, int keep) noexcept;
