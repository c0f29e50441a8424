// Without a subreaper (PR_SET_CHILD_SUBREAPER), what the tool leaves outside its process group
// passes to init when its parents end, out of this program's reach; nothing comes to us.

#include "inherited_processes.hpp"

void end_inherited_processes(pid_t /*spare*/) noexcept {}
