// The watchdog on Linux: a fork of the program that waits for the program's end of a socket to
// close, then reads the run in force from memory they share and finds what its tool left
// through /proc.

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "descriptors.hpp"
#include "proc_entries.hpp"
#include "run_watchdog.hpp"

namespace {

// Passes over /proc before giving up on a process that cannot be ended (another user's).
constexpr int kMostPasses = 100;

// Reads up to `size` bytes of /proc/<pid>/<file>; the count read, or -1.
ssize_t read_proc(const char* pid, const char* file, char* into, std::size_t size) noexcept {
    std::array<char, 64> path{};
    (void)std::snprintf(path.data(), path.size(), "/proc/%s/%s", pid, file);
    const int fd = open(path.data(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t n = read(fd, into + filled, size - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        filled += static_cast<std::size_t>(n);
    }
    close(fd);
    return static_cast<ssize_t>(filled);
}

// Whether the process is alive (not a zombie) and in `session`: "pid (comm) state ppid pgrp
// session ...", comm possibly holding ')'.
bool alive_in_session(const char* pid, pid_t session) noexcept {
    std::array<char, 1024> stat{};
    if (read_proc(pid, "stat", stat.data(), stat.size() - 1) <= 0) return false;
    const char* after = std::strrchr(stat.data(), ')');
    if (after == nullptr) return false;
    // ") S ppid pgrp session"
    if (after[1] != ' ' || after[2] == '\0') return false;
    const char state = after[2];
    char* field = const_cast<char*>(after + 3);
    for (int skipped = 0; skipped < 2; ++skipped) (void)std::strtol(field, &field, 10);
    const long sid = std::strtol(field, &field, 10);
    return state != 'Z' && state != 'X' && sid == session;
}

bool alive(const char* pid) noexcept {
    std::array<char, 1024> stat{};
    if (read_proc(pid, "stat", stat.data(), stat.size() - 1) <= 0) return false;
    const char* after = std::strrchr(stat.data(), ')');
    return after != nullptr && after[1] == ' ' && after[2] != 'Z' && after[2] != 'X';
}

// Whether the process started with `entry` ("ZQT_HOME=<home>") in its environment.
bool carries(const char* pid, std::string_view entry) noexcept {
    static std::array<char, 1 << 16> environ_text{};
    const ssize_t n = read_proc(pid, "environ", environ_text.data(), environ_text.size());
    if (n <= 0) return false;
    const std::string_view text(environ_text.data(), static_cast<std::size_t>(n));
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\0', at), text.size());
        if (text.substr(at, end - at) == entry) return true;
        at = end + 1;
    }
    return false;
}

// Kills every process of `session` and every one carrying `entry`; whether any was found.
bool end_pass(pid_t session, std::string_view entry) noexcept {
    DIR* processes = opendir("/proc");
    if (processes == nullptr) return false;
    const pid_t self = getpid();
    bool found = false;
    while (const dirent* process = readdir(processes)) {
        if (!is_process_entry(process->d_name)) continue;
        const long pid = std::strtol(process->d_name, nullptr, 10);
        if (pid == self) continue;
        const bool ours =
            alive_in_session(process->d_name, session) ||
            (!entry.empty() && alive(process->d_name) && carries(process->d_name, entry));
        if (ours && kill(static_cast<pid_t>(pid), SIGKILL) == 0) found = true;
    }
    closedir(processes);
    return found;
}

// The run in force, as the program last told of it: in memory the program shares with the
// watchdog, so that telling takes no system call and wakes nobody (a message per step cost a
// wake-up of the watchdog each, about half a millisecond per run here). The program fills the
// slot not in force, then switches to it; the watchdog reads only once the program is gone, so
// a program killed half-way through leaves the earlier run, whole.
struct RunSlot {
    pid_t session;  // 0: no run
    std::uint32_t home_size;
    std::array<char, PATH_MAX> home;
};

struct SharedRun {
    std::atomic<int> in_force;
    std::array<RunSlot, 2> slots;
};

SharedRun* shared = nullptr;

[[noreturn]] void stand_by(int link) noexcept {
    // Nothing of the program's but the link and its standard streams; no signal meant for the
    // program's job (Ctrl-C) ends the watchdog before the program.
    close_descriptors_from(STDERR_FILENO + 1, link);
    setpgid(0, 0);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) (void)signal(sig, SIG_IGN);
    // Nothing is ever written to the link: its end comes when the program is gone.
    char ignored = 0;
    while (true) {
        const ssize_t n = read(link, &ignored, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    // A run the program had not stood down is ended here.
    const RunSlot& run = shared->slots[shared->in_force.load(std::memory_order_acquire)];
    if (run.session != 0) {
        const std::string entry = run.home_size == 0
                                      ? std::string()
                                      : "ZQT_HOME=" + std::string(run.home.data(), run.home_size);
        for (int pass = 0; pass < kMostPasses && end_pass(run.session, entry); ++pass) {
        }
    }
    _exit(0);
}

pid_t watchdog = -1;
int link_end = -1;

// Starts the watchdog; whether it runs.
bool start_watchdog() noexcept {
    if (shared == nullptr) {
        void* page = mmap(nullptr, sizeof(SharedRun), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) return false;
        shared = new (page) SharedRun{};  // no run in force
    }
    std::array<int, 2> ends{};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0) return false;
    const pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        stand_by(ends[1]);
    }
    close(ends[1]);
    if (pid < 0) {
        close(ends[0]);
        return false;
    }
    watchdog = pid;
    link_end = ends[0];
    return true;
}

// Tells the watchdog of the current run. A home too long for the slot is left out: the session
// still tells the run's processes.
void tell(pid_t session, const std::string& home) noexcept {
    if (shared == nullptr) return;
    const int next = 1 - shared->in_force.load(std::memory_order_relaxed);
    RunSlot& slot = shared->slots[next];
    slot.session = session;
    slot.home_size = home.size() <= slot.home.size() ? static_cast<std::uint32_t>(home.size()) : 0;
    home.copy(slot.home.data(), slot.home_size);
    shared->in_force.store(next, std::memory_order_release);
}

}  // namespace

void prepare_watchdog() noexcept {
    // One that has gone (someone ended it) is reaped and started afresh.
    if (watchdog > 0 && waitpid(watchdog, nullptr, WNOHANG) == watchdog) {
        close(link_end);
        link_end = -1;
        watchdog = -1;
    }
    if (watchdog <= 0) (void)start_watchdog();
}

pid_t watchdog_pid() noexcept {
    return watchdog;
}

RunWatchdog::RunWatchdog(pid_t session, const std::string& home) noexcept : told_(true) {
    tell(session, home);
}

void RunWatchdog::stand_down() noexcept {
    if (!told_) return;
    told_ = false;
    tell(0, "");
}
