// Linux: the child subreaper, the parent-death signal, process descriptors, and the children
// found in /proc.

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "orphans.hpp"

namespace auto_pick {

namespace {

// Reads up to `size` - 1 bytes of `path` as text; false when it cannot be opened.
bool read_text(const char* path, char* text, std::size_t size) noexcept {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t filled = 0;
    while (filled + 1 < size) {
        const ssize_t n = read(fd, text + filled, size - 1 - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        filled += static_cast<std::size_t>(n);
    }
    text[filled] = '\0';
    close(fd);
    return true;
}

}  // namespace

void adopt_orphans_if_childless() noexcept {
    siginfo_t info{};
    const bool childless =
        waitid(P_ALL, 0, &info, WEXITED | WSTOPPED | WCONTINUED | WNOHANG | WNOWAIT) != 0 &&
        errno == ECHILD;
    // Set either way: a reaper made before exec stays one across it.
    (void)prctl(PR_SET_CHILD_SUBREAPER, childless ? 1 : 0);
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
// built without CONFIG_PROC_CHILDREN keep no children file; this is read only when something
// outlived the tool's group.
std::vector<pid_t> kill_children() {
    std::vector<pid_t> children;
    DIR* processes = opendir("/proc");
    if (processes == nullptr) return children;
    const pid_t self = getpid();
    while (const dirent* entry = readdir(processes)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0') continue;
        std::array<char, 64> path{};
        (void)std::snprintf(path.data(), path.size(), "/proc/%ld/stat", pid);
        std::array<char, 1024> text{};
        if (!read_text(path.data(), text.data(), text.size())) continue;
        const char* close_paren = std::strrchr(text.data(), ')');
        if (close_paren == nullptr || std::strlen(close_paren) < 4) continue;
        // ") S ppid"
        if (std::strtol(close_paren + 4, nullptr, 10) != self) continue;
        const auto child = static_cast<pid_t>(pid);
        if (getpgid(child) == child) kill(-child, SIGKILL);
        kill(child, SIGKILL);
        children.push_back(child);
    }
    closedir(processes);
    return children;
}

}  // namespace auto_pick
