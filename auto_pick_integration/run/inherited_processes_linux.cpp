// The children of this process, as /proc lists them: each thread's children file, else (a kernel
// built without it) the parent named in every process's stat file.

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "inherited_processes.hpp"
#include "proc_entries.hpp"

namespace {

// Children handled per pass; the next pass takes any beyond. No allocation: this runs on the
// way out of a failed run too.
constexpr std::size_t kBatch = 256;

struct Children {
    std::array<pid_t, kBatch> pids{};
    std::size_t count = 0;

    void add(long pid) noexcept {
        if (pid > 0 && count < pids.size()) pids[count++] = static_cast<pid_t>(pid);
    }
};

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

// From each thread's children file ("pid pid ..."); false where the kernel keeps none.
bool list_from_tasks(Children& children) noexcept {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return false;
    bool listed = true;
    while (const dirent* entry = readdir(tasks)) {
        if (!is_process_entry(entry->d_name)) continue;
        std::array<char, 64> path{};
        (void)std::snprintf(path.data(), path.size(), "/proc/self/task/%s/children", entry->d_name);
        std::array<char, 4096> text{};
        if (!read_text(path.data(), text.data(), text.size())) {
            listed = false;
            break;
        }
        for (char* at = text.data(); *at != '\0';) {
            char* end = nullptr;
            const long pid = std::strtol(at, &end, 10);
            if (end == at) break;
            children.add(pid);
            at = end;
        }
    }
    closedir(tasks);
    return listed;
}

// From every process's stat file: "pid (comm) state ppid ...", comm possibly holding ')'.
void list_from_stat(Children& children) noexcept {
    DIR* processes = opendir("/proc");
    if (processes == nullptr) return;
    const pid_t self = getpid();
    while (const dirent* entry = readdir(processes)) {
        if (!is_process_entry(entry->d_name)) continue;
        std::array<char, 64> path{};
        (void)std::snprintf(path.data(), path.size(), "/proc/%s/stat", entry->d_name);
        std::array<char, 1024> text{};
        if (!read_text(path.data(), text.data(), text.size())) continue;
        const char* close_paren = std::strrchr(text.data(), ')');
        if (close_paren == nullptr || close_paren[1] == '\0' || close_paren[2] == '\0') continue;
        // ") S ppid"
        if (std::strtol(close_paren + 4, nullptr, 10) == self) {
            children.add(std::strtol(entry->d_name, nullptr, 10));
        }
    }
    closedir(processes);
}

// Children the program has given up waiting for (unreaped, so their pids name no stranger).
std::array<pid_t, 64> abandoned{};

bool given_up(pid_t pid) noexcept {
    return std::find(abandoned.begin(), abandoned.end(), pid) != abandoned.end();
}

void forget(pid_t pid) noexcept {
    std::replace(abandoned.begin(), abandoned.end(), pid, pid_t{0});
}

Children list_children() noexcept {
    Children children;
    if (!list_from_tasks(children)) {
        children.count = 0;
        list_from_stat(children);
    }
    return children;
}

}  // namespace

bool end_inherited_pass(pid_t spare, pid_t tool) noexcept {
    const Children children = list_children();
    const pid_t own_group = getpgrp();
    bool none_left = true;
    for (std::size_t i = 0; i < children.count; ++i) {
        const pid_t pid = children.pids[i];
        if (pid == spare) continue;
        // Each is ours and unreaped until we wait for it, so its pid names no stranger. Its
        // whole group goes at one stroke, so that one that keeps forking within it cannot hop
        // past; every member of that group descends from the tool, which started in a session
        // of its own (a process can only join a group of its own session).
        const pid_t group = getpgid(pid);
        if (group > 1 && group != own_group && group != spare) kill(-group, SIGKILL);
        kill(pid, SIGKILL);
        if (pid == tool) continue;
        // Even one reaped now may have handed children on: only a pass that finds none is the
        // last.
        if (!given_up(pid)) none_left = false;
        pid_t reaped = 0;
        while ((reaped = waitpid(pid, nullptr, WNOHANG)) < 0 && errno == EINTR) {
        }
        if (reaped == pid) forget(pid);
    }
    // A full batch may have left more for the next pass.
    return none_left && children.count < children.pids.size();
}

void give_up_on_children(pid_t spare) noexcept {
    const Children children = list_children();
    for (std::size_t i = 0; i < children.count; ++i) {
        if (children.pids[i] != spare && !given_up(children.pids[i])) {
            for (pid_t& slot : abandoned) {
                if (slot == 0) {
                    slot = children.pids[i];
                    break;
                }
            }
        }
    }
}
