// Without a subreaper (PR_SET_CHILD_SUBREAPER), what the tool leaves outside its process group
// passes to init when its parents end, out of this program's reach; nothing comes to us.

#include "inherited_processes.hpp"

bool end_inherited_pass(pid_t /*spare*/, pid_t /*tool*/) noexcept {
    return true;
}

void give_up_on_children(pid_t /*spare*/) noexcept {}
