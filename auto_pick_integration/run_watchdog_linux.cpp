// The watchdog on Linux: a fork of the program that waits for the program's end of a pipe to
// close, then finds what the tool left through /proc.

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "child_descriptors.hpp"
#include "cloexec_pipe.hpp"
#include "run_watchdog.hpp"

namespace {

// Passes over /proc before giving up on a process that cannot be ended (another user's).
constexpr int kMostPasses = 100;

bool is_number(const char* name) noexcept {
    return *name != '\0' && std::strspn(name, "0123456789") == std::strlen(name);
}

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
    char state = 0;
    long ppid = 0;
    long group = 0;
    long sid = 0;
    if (std::sscanf(after + 1, " %c %ld %ld %ld", &state, &ppid, &group, &sid) != 4) return false;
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
        if (!is_number(process->d_name)) continue;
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

[[noreturn]] void stand_by(int lifeline, pid_t session, const std::string& home) noexcept {
    // Nothing of the program's but the lifeline and its standard streams; no signal meant for
    // the program's job (Ctrl-C) ends the watchdog before the program.
    close_descriptors_from(STDERR_FILENO + 1, lifeline);
    setpgid(0, 0);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) signal(sig, SIG_IGN);
    char byte = 0;
    while (read(lifeline, &byte, 1) < 0 && errno == EINTR) {
    }
    // The program is gone without standing the watchdog down.
    const std::string entry = home.empty() ? std::string() : "ZQT_HOME=" + home;
    for (int pass = 0; pass < kMostPasses && end_pass(session, entry); ++pass) {
    }
    // The home stays: unlocked now, the next run's sweep removes it, as after any kill.
    _exit(0);
}

}  // namespace

RunWatchdog::RunWatchdog(pid_t session, const std::string& home) noexcept {
    std::array<int, 2> lifeline{};
    if (make_cloexec_pipe(lifeline, false) != 0) return;
    const pid_t pid = fork();
    if (pid == 0) {
        close(lifeline[1]);
        stand_by(lifeline[0], session, home);
    }
    close(lifeline[0]);
    if (pid < 0) {
        close(lifeline[1]);
        return;
    }
    pid_ = pid;
    lifeline_ = lifeline[1];
}

void RunWatchdog::stand_down() noexcept {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    if (lifeline_ >= 0) {
        close(lifeline_);
        lifeline_ = -1;
    }
}
