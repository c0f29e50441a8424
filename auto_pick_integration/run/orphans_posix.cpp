// What the system lets the program do about the processes its tools leave. Linux has the child
// subreaper, the parent-death signal, process descriptors and the children found in /proc; the
// portable route (macOS, the BSDs) has none of them, and what leaves the tool's group passes to
// init.

#include "tool_process.hpp"

#include "platform_features.hpp"

#if AUTO_PICK_HAVE_CHILD_SUBREAPER
#include <dirent.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#endif

namespace auto_pick {

#if AUTO_PICK_HAVE_CHILD_SUBREAPER

namespace {

// Whether this process has no child at all, without a scan.
bool childless() noexcept {
    siginfo_t info{};
    return waitid(P_ALL, 0, &info, WEXITED | WSTOPPED | WCONTINUED | WNOHANG | WNOWAIT) != 0 &&
           errno == ECHILD;
}

}  // namespace

void adopt_orphans_if_childless() noexcept {
    // Set either way: a reaper made before exec stays one across it.
    (void)prctl(PR_SET_CHILD_SUBREAPER, childless() ? 1 : 0);
}

bool adopts_orphans() noexcept {
    int adopting = 0;
    return prctl(PR_GET_CHILD_SUBREAPER, &adopting) == 0 && adopting != 0;
}

bool die_with_parent(pid_t parent) noexcept {
    // Asked, then checked: the parent may have ended before.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    return getppid() == parent;
}

int exit_descriptor(pid_t child) noexcept {
    return static_cast<int>(syscall(SYS_pidfd_open, child, 0));
}

// From every process's stat file: "pid (comm) state ppid ...", comm possibly holding ')'. Kernels
// built without CONFIG_PROC_CHILDREN keep no children file. Read only when the program has a child.
std::vector<pid_t> children() {
    std::vector<pid_t> found;
    DIR* processes = childless() ? nullptr : opendir("/proc");
    if (processes == nullptr) return found;
    const pid_t self = getpid();
    while (const dirent* entry = readdir(processes)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0') continue;
        std::string stat;
        std::getline(std::ifstream(std::string("/proc/") + entry->d_name + "/stat"), stat);
        // ") S ppid"
        const std::size_t close_paren = stat.rfind(')');
        if (close_paren != std::string::npos && close_paren + 4 <= stat.size() &&
            std::strtol(stat.c_str() + close_paren + 4, nullptr, 10) == self) {
            found.push_back(static_cast<pid_t>(pid));
        }
    }
    closedir(processes);
    return found;
}

#else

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

std::vector<pid_t> children() {
    return {};
}

#endif

}  // namespace auto_pick
