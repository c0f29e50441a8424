// The watchdog on Linux: a fork of the program that waits for the program's end of a socket to
// close, then reads the runs in force from memory they share and finds what their tools left
// through /proc.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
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
#include <ctime>
#include <new>
#include <string>
#include <string_view>

#include "descriptors.hpp"
#include "proc_entries.hpp"
#include "process_environment.hpp"
#include "run_watchdog.hpp"

namespace {

// A run is over once passes over /proc have found nothing of it for this long: a process that
// keeps forking shows up again within it.
constexpr long kQuietMs = 1000;
// The most the watchdog goes on (a process that cannot be ended, another user's, is found on
// every pass).
constexpr long kMostMs = 10000;
// Between passes that found nothing.
constexpr long kPauseMs = 5;

// The entry of the case's home in a process's environment, up to its value.
const std::string kHomeEntry = std::string(kHomeVariable) + "=";

// A run as the program told of it: in memory the program shares with the watchdog, so that
// telling takes no system call and wakes nobody (a message would wake the watchdog at every
// step of every run). The program fills a free slot, then
// marks it in force; the watchdog reads only once the program is gone, so a program killed
// half-way through filling one leaves it out, whole.
enum SlotState : int { kFree = 0, kFilling = 1, kInForce = 2 };

struct RunSlot {
    std::atomic<int> state;
    pid_t session;
    std::uint32_t home_size;  // 0: no home known
    std::array<char, PATH_MAX> home;
};

// Two for each run (announced before its tool starts, then with its session), and room for
// runs the program could not end, which stay in force until its end.
constexpr int kSlots = 16;

struct SharedRuns {
    std::array<RunSlot, kSlots> slots;
};

SharedRuns* shared = nullptr;

long now_ms() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

void pause_ms(long ms) noexcept {
    timespec pause{ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// Opens /proc/<pid>/<file>; -1 when it cannot.
int open_proc(const char* pid, const char* file) noexcept {
    std::array<char, 64> path{};
    (void)std::snprintf(path.data(), path.size(), "/proc/%s/%s", pid, file);
    return open(path.data(), O_RDONLY | O_CLOEXEC);
}

struct ProcessStat {
    char state = 0;
    long group = 0;
    long session = 0;
};

// "pid (comm) state ppid pgrp session ...", comm possibly holding ')'. False when unreadable.
bool read_stat(const char* pid, ProcessStat& stat) noexcept {
    const int fd = open_proc(pid, "stat");
    if (fd < 0) return false;
    std::array<char, 1024> text{};
    ssize_t n = 0;
    while ((n = read(fd, text.data(), text.size() - 1)) < 0 && errno == EINTR) {
    }
    close(fd);
    if (n <= 0) return false;
    const char* after = std::strrchr(text.data(), ')');
    if (after == nullptr || after[1] != ' ' || after[2] == '\0') return false;
    stat.state = after[2];
    char* field = const_cast<char*>(after + 3);
    (void)std::strtol(field, &field, 10);  // ppid
    stat.group = std::strtol(field, &field, 10);
    stat.session = std::strtol(field, &field, 10);
    return true;
}

// Matches one run's "ZQT_HOME=<home>" against an environment read in pieces, whatever its size.
struct EntryMatch {
    const RunSlot* run = nullptr;
    long matched = 0;  // bytes of the current entry that match so far; -1: it does not
    bool found = false;

    [[nodiscard]] std::size_t size() const noexcept { return kHomeEntry.size() + run->home_size; }
    [[nodiscard]] char at(std::size_t i) const noexcept {
        return i < kHomeEntry.size() ? kHomeEntry[i] : run->home[i - kHomeEntry.size()];
    }
    void take(char c) noexcept {
        if (c == '\0') {
            if (matched >= 0 && static_cast<std::size_t>(matched) == size()) found = true;
            matched = 0;
        } else if (matched >= 0 && static_cast<std::size_t>(matched) < size() &&
                   at(static_cast<std::size_t>(matched)) == c) {
            ++matched;
        } else {
            matched = -1;
        }
    }
};

// Whether the process started with the home of any of `runs` in its environment, read to its
// end: the caller's environment (a CI system's) or a descendant padding its own may put the
// home anywhere.
bool carries_a_home(const char* pid, const std::array<const RunSlot*, kSlots>& runs,
                    int count) noexcept {
    std::array<EntryMatch, kSlots> matches{};
    int homes = 0;
    for (int i = 0; i < count; ++i) {
        if (runs[i]->home_size != 0) matches[homes++].run = runs[i];
    }
    if (homes == 0) return false;
    const int fd = open_proc(pid, "environ");
    if (fd < 0) return false;
    std::array<char, 1 << 14> chunk{};
    bool found = false;
    while (!found) {
        const ssize_t n = read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t at = 0; at < n; ++at) {
            for (int i = 0; i < homes; ++i) matches[i].take(chunk[static_cast<std::size_t>(at)]);
        }
        for (int i = 0; i < homes; ++i) found = found || matches[i].found;
    }
    close(fd);
    // The last entry need not end in a null byte.
    for (int i = 0; i < homes && !found; ++i) {
        matches[i].take('\0');
        found = matches[i].found;
    }
    return found;
}

// Kills every live process of the runs (in a tool's session or carrying a home), each with its
// whole process group: a group is signalled at one stroke, so a process that keeps forking
// within it cannot hop past. Every member of such a group descends from a tool, since a process
// can only join a group of its own session. Whether any was found.
bool end_pass(const std::array<const RunSlot*, kSlots>& runs, int count) noexcept {
    DIR* processes = opendir("/proc");
    if (processes == nullptr) return false;
    const pid_t self = getpid();
    const pid_t own_group = getpgrp();
    bool found = false;
    while (const dirent* process = readdir(processes)) {
        if (!is_process_entry(process->d_name)) continue;
        const long pid = std::strtol(process->d_name, nullptr, 10);
        ProcessStat stat;
        if (pid == self || !read_stat(process->d_name, stat)) continue;
        if (stat.state == 'Z' || stat.state == 'X') continue;
        bool ours = false;
        for (int i = 0; i < count && !ours; ++i) ours = stat.session == runs[i]->session;
        if (!ours && !carries_a_home(process->d_name, runs, count)) continue;
        if (stat.group > 1 && stat.group != own_group &&
            kill(-static_cast<pid_t>(stat.group), SIGKILL) == 0) {
            found = true;
        }
        if (kill(static_cast<pid_t>(pid), SIGKILL) == 0) found = true;
    }
    closedir(processes);
    return found;
}

// Ends what the runs in force left: pass after pass, until none has found anything for a
// while, within a bound.
void end_runs_in_force() noexcept {
    std::array<const RunSlot*, kSlots> runs{};
    int count = 0;
    for (const RunSlot& slot : shared->slots) {
        if (slot.state.load(std::memory_order_acquire) == kInForce) runs[count++] = &slot;
    }
    if (count == 0) return;
    const long start = now_ms();
    long last_found = start;
    while (true) {
        const bool found = end_pass(runs, count);
        const long now = now_ms();
        if (found) last_found = now;
        if (now - last_found >= kQuietMs || now - start >= kMostMs) return;
        if (!found) pause_ms(kPauseMs);
    }
}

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
    end_runs_in_force();
    _exit(0);
}

pid_t watchdog = -1;
int link_end = -1;

// Starts the watchdog; whether it runs.
bool start_watchdog() noexcept {
    if (shared == nullptr) {
        void* page = mmap(nullptr, sizeof(SharedRuns), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) return false;
        shared = new (page) SharedRuns{};  // no run in force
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

// Whether the watchdog's end of the link has closed: it has gone, or is going.
bool link_closed() noexcept {
    pollfd link{link_end, POLLIN, 0};
    return poll(&link, 1, 0) > 0 && link.revents != 0;
}

// Tells the watchdog of a run; the slot it takes, or -1 when none is free. A home too long for
// the slot is left out: the session still tells the run's processes.
int tell(pid_t session, const std::string& home) noexcept {
    if (shared == nullptr) return -1;
    for (int i = 0; i < kSlots; ++i) {
        RunSlot& slot = shared->slots[static_cast<std::size_t>(i)];
        int expected = kFree;
        if (!slot.state.compare_exchange_strong(expected, kFilling, std::memory_order_relaxed)) {
            continue;
        }
        slot.session = session;
        slot.home_size =
            home.size() <= slot.home.size() ? static_cast<std::uint32_t>(home.size()) : 0;
        home.copy(slot.home.data(), slot.home_size);
        slot.state.store(kInForce, std::memory_order_release);
        return i;
    }
    return -1;
}

}  // namespace

void prepare_watchdog() noexcept {
    // One that has gone (someone ended it) is replaced; its zombie is reaped now or, once it
    // is one, by the end of a run, which reaps every child but the watchdog in service.
    if (watchdog > 0 && link_closed()) {
        (void)waitpid(watchdog, nullptr, WNOHANG);
        close(link_end);
        link_end = -1;
        watchdog = -1;
    }
    if (watchdog <= 0) (void)start_watchdog();
}

pid_t watchdog_pid() noexcept {
    return watchdog;
}

int watchdog_gone_fd() noexcept {
    return link_end;
}

RunWatchdog::RunWatchdog(pid_t session, const std::string& home) noexcept
    : slot_(tell(session, home)) {}

void RunWatchdog::stand_down() noexcept {
    if (slot_ < 0) return;
    shared->slots[static_cast<std::size_t>(slot_)].state.store(kFree, std::memory_order_release);
    slot_ = -1;
}

void RunWatchdog::hand_over() noexcept {
    slot_ = -1;
}
