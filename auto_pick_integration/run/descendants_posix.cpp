// The portable keeper (macOS, the BSDs): no subreaper, no parent-death signal, no process
// descriptor. The tool is the keeper's only child; what leaves its group passes to init.

#include "descendants.hpp"

namespace auto_pick {

bool adopt_orphans() noexcept {
    return false;
}

bool die_with_parent(pid_t /*parent*/) noexcept {
    return true;
}

int exit_descriptor(pid_t /*child*/) noexcept {
    return -1;
}

void kill_children() noexcept {}

}  // namespace auto_pick
