// The portable route (macOS, the BSDs): no reaper of orphans, no parent-death signal, no process
// descriptor. What leaves the tool's group passes to init.

#include "orphans.hpp"

namespace auto_pick {

void adopt_orphans_if_childless() noexcept {}

bool adopts_orphans() noexcept {
    return false;
}

bool die_with_parent(pid_t /*parent*/) noexcept {
    return true;
}

int exit_descriptor(pid_t /*child*/) noexcept {
    return -1;
}

std::vector<pid_t> kill_children() {
    return {};
}

}  // namespace auto_pick
