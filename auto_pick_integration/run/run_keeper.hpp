#pragma once

#include <sys/types.h>

#include <cstddef>

namespace auto_pick {

// The keeper of one run: a fork of the program, made for the run, that starts the tool as its
// child, reaps everything the tool leaves (the reaper of its orphans where the system has one),
// and ends all of it when the program asks or when the program is gone (killed outright). It
// ends only its own descendants: nothing the program inherited, nothing of another run.

// What the keeper tells the program over their link, one record at a time.
struct KeeperNews {
    enum Kind : int {
        started,      // value: the tool's pid
        not_started,  // value: errno of the failed exec
        stopped,      // value: the signal that stopped the tool
        continued,
        exited,     // value: the tool's wait status, or kStatusHeld
        ended,      // everything has ended; value: the tool's wait status, or kStatusHeld
        not_ended,  // something did not end within the bound of an ending
    };
    int kind;
    int value;
};

// The tool has exited, but a tracer that does not wait for it holds its status.
inline constexpr int kStatusHeld = -1;

// What the keeper starts the tool with, all prepared before the fork: the keeper allocates
// nothing of its own.
struct KeeperPlan {
    const char* program;
    char* const* argv;
    char* const* envp;
    bool search_path;  // look `program` up on the PATH
    int in;            // become the tool's standard input, output and error
    int out;
    int err;
    // The other end of the tool's input (non-blocking), which the keeper feeds the payload into
    // and then closes.
    int feed;
    const char* payload;
    std::size_t payload_size;
    int link;  // the keeper's end of its socket with the program
};

// The keeper's whole life, in the child of a fork. The program writes one byte to the link to
// have everything ended; the link's end of file (the program gone) does the same. Where orphans
// come to it, it tells the end unasked once no child is left. The keeper's end of the link closes
// as it exits.
[[noreturn]] void keep_run(const KeeperPlan& plan) noexcept;

}  // namespace auto_pick
