#pragma once

#include <sys/types.h>

// Starting the tool as a child process. One file per route: process_start_linux.cpp (vfork and
// the kernel's own calls) and process_start_posix.cpp (posix_spawn), chosen when the build is
// configured.

// What the child is started with, all prepared beforehand.
struct ProcessStart {
    const char* program;
    char* const* argv;
    char* const* envp;
    bool search_path;  // look `program` up on the PATH
    int in;            // become the child's standard input, output and error
    int out;
    int err;
};

struct Started {
    pid_t pid = -1;
    int error = 0;  // errno of a start that failed (pid -1)
};

// Starts `start.program` as the leader of a new session (where the route can start one; else of
// a new process group), so without a controlling terminal, with every signal at its default and
// none blocked, and no descriptor but its three standard streams.
[[nodiscard]] Started start_process(const ProcessStart& start) noexcept;

// Whether a child started here dies with this process even when this process is killed
// outright (the parent-death signal). Where the system has no such signal, what the child
// leaves running ends only when this process lives to end the child's process group.
[[nodiscard]] bool children_die_with_parent() noexcept;
