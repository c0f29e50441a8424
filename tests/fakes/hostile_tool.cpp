// A fake tavik doing damage a shell script would hide or could not do, chosen by HOSTILE:
//   deep=N  builds a chain of N nested directories in $ZQT_HOME;
//   fds     writes the descriptors it inherited beyond the standard streams, one "N target"
//           per line, to $RECORD/fds; found by trying every number, so it works without /proc
//           listings.
//   escape=HOW[,hang], HOW one of setsid, setsid-family, double-fork, child,
//   hopper, daemon, tracer, traced-escapee
//           leaves a process that the tool's process group does not reach: a child that made
//           a session of its own (with "setsid-family", one that has a child and a grandchild
//           of its own, their pids in $RECORD/escapee-child and $RECORD/escapee-grandchild), or
//           a grandchild (its parent gone at once) that made a process group of its own; or, for
//           comparison, a plain child; or ("hopper") a child that made a session of its own and
//           then forks and exits in a loop, a new pid at every hop (bounded in rate and time);
//           or ("daemon") a child in a session of its own that forks a short-lived worker now
//           and then; or
//           ("tracer") a child in a session of its own that attaches to the tool with
//           PTRACE_SEIZE and never waits for it, so that the tool's exit is shown only to it; or
//           ("traced-escapee") a child in a session of its own whose own child, in a session of
//           its own too, attaches to it that way. It holds none of the tool's streams, and would
//           re-create the scratch home much later. Its pid goes to $RECORD/escapee. With
//           ",hang" the tool then writes its own pid to $RECORD/started (a FIFO the test opens) and
//           waits for ever instead of answering.
// With LIFELINE set (a FIFO the test reads), the tool opens it for writing first thing, so that
// every process it starts holds it too: its end of file tells that all of them have ended.
// Then it reads its input and answers like a good hook on a plain startup.

#include <dirent.h>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr const char* kGoodLine =
    R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"<zqt-live-auto-pick>x</zqt-live-auto-pick>"}})"
    "\n";

bool build_deep_tree(const char* home, long depth) {
    int dir = open(home, O_RDONLY | O_DIRECTORY);
    for (long level = 0; dir >= 0 && level < depth; ++level) {
        if (mkdirat(dir, "d", 0700) != 0) return false;
        const int next = openat(dir, "d", O_RDONLY | O_DIRECTORY);
        close(dir);
        dir = next;
    }
    if (dir < 0) return false;
    close(dir);
    return true;
}

bool report_descriptors(const char* record) {
    std::string report;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    for (int fd = 3; fd < static_cast<int>(limit.rlim_cur) && fd < (1 << 16); ++fd) {
        if (fcntl(fd, F_GETFD) < 0) continue;
        char target[4096] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        if (readlink(link.c_str(), target, sizeof target - 1) < 0) std::strcpy(target, "?");
        report += std::to_string(fd) + " " + target + "\n";
    }
    const std::string path = std::string(record) + "/fds";
    const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return false;
    const bool written =
        write(out, report.data(), report.size()) == static_cast<ssize_t>(report.size());
    close(out);
    return written;
}

bool write_pid(const std::string& path, pid_t pid) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) return false;
    const bool written = std::fprintf(file, "%ld\n", static_cast<long>(pid)) > 0;
    return std::fclose(file) == 0 && written;
}

// The escaped process: detached from the tool's streams, it outlives it unless ended.
[[noreturn]] void live_on(const char* home) {
    const int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
    sleep(1000);
    if (home != nullptr) mkdir(home, 0700);
    _exit(0);
}

// Starts a line of processes, each the child of the one before, the first in a session of its
// own: each records its pid at $RECORD/<its name> before it starts the next, then lives on.
// Returns the first one's pid once every one has recorded its own, or -1.
pid_t start_line(const std::string& record, const std::vector<std::string>& names, bool own_session,
                 const char* home) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t first = fork();
    if (first == 0) {
        close(ready[0]);
        if (own_session) setsid();
        bool started = write_pid(record + "/" + names.front(), getpid());
        if (started && names.size() > 1) {
            started = start_line(record, {names.begin() + 1, names.end()}, false, home) > 0;
        }
        const char done = started ? 1 : 0;
        (void)!write(ready[1], &done, 1);
        close(ready[1]);
        live_on(home);
    }
    close(ready[1]);
    char done = 0;
    const bool started = first > 0 && read(ready[0], &done, 1) == 1 && done == 1;
    close(ready[0]);
    return started ? first : -1;
}

// Detached like any escapee, then a new process at every hop: each forks and exits. Bounded,
// so that one the program failed to end leaves the machine as it found it: a hop a millisecond
// at most (orphans reaped slowly by process 1 pile up as zombies), for ten seconds at most.
[[noreturn]] void hop() {
    const int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
    const std::time_t until = std::time(nullptr) + 10;
    for (int hops = 0; hops < 10000 && std::time(nullptr) < until; ++hops) {
        const timespec pace{0, 1000000};
        nanosleep(&pace, nullptr);
        const pid_t next = fork();
        if (next > 0) _exit(0);
    }
    _exit(0);
}

// Detached like any escapee, as a daemon is: it lives on, and now and then forks a worker that
// does a little and exits. A worker every 20 ms, for a minute at most.
[[noreturn]] void serve() {
    const int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
    const std::time_t until = std::time(nullptr) + 60;
    while (std::time(nullptr) < until) {
        const timespec pace{0, 20000000};
        nanosleep(&pace, nullptr);
        const pid_t worker = fork();
        if (worker == 0) {
            const timespec work{0, 5000000};
            nanosleep(&work, nullptr);
            _exit(0);
        }
        if (worker > 0) waitpid(worker, nullptr, 0);
    }
    _exit(0);
}

// Runs `body` in a child in a session of its own once `ready` has a byte from it; its pid, or -1.
template <typename Body>
pid_t start_detached(Body body) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        setsid();
        body(ready[1]);
        _exit(3);
    }
    close(ready[1]);
    char done = 0;
    const bool started = child > 0 && read(ready[0], &done, 1) == 1 && done == 1;
    close(ready[0]);
    return started ? child : -1;
}

// Attaches to `pid` without stopping it and never waits for it: its exit is then shown to this
// process alone. Tells `ready` whether it did.
void trace_for_ever(pid_t pid, int ready, const char* home) {
    const char done = ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0 ? 1 : 0;
    (void)!write(ready, &done, 1);
    close(ready);
    live_on(home);
}

// Starts the escaped process; its pid, or -1.
pid_t escape(const std::string& how, const char* home, const std::string& record) {
    if (how == "hopper" || how == "daemon") {
        return start_detached([&](int ready) {
            const char done = 1;
            (void)!write(ready, &done, 1);
            close(ready);
            if (how == "hopper") hop();
            serve();
        });
    }
    if (how == "tracer") {
        const pid_t tool = getpid();
        return start_detached([&](int ready) { trace_for_ever(tool, ready, home); });
    }
    if (how == "traced-escapee") {
        return start_detached([&](int ready) {
            const pid_t escapee = getpid();
            if (fork() == 0) {
                // Out of the escapee's group too, so that ending that group leaves it.
                setsid();
                (void)!write_pid(record + "/escapee-child", getpid());
                trace_for_ever(escapee, ready, home);
            }
            close(ready);
            live_on(home);
        });
    }
    if (how == "setsid-family") {
        return start_line(record, {"escapee", "escapee-child", "escapee-grandchild"}, true, home);
    }
    if (how != "double-fork") {
        const pid_t child = fork();
        if (child == 0) {
            if (how == "setsid") setsid();
            live_on(home);
        }
        return child;
    }
    int report[2];
    if (pipe(report) != 0) return -1;
    const pid_t middle = fork();
    if (middle == 0) {
        const pid_t grandchild = fork();
        if (grandchild == 0) {
            setpgid(0, 0);
            live_on(home);
        }
        (void)!write(report[1], &grandchild, sizeof grandchild);
        _exit(0);
    }
    close(report[1]);
    pid_t grandchild = -1;
    if (middle < 0 || read(report[0], &grandchild, sizeof grandchild) != sizeof grandchild) {
        grandchild = -1;
    }
    close(report[0]);
    if (middle > 0) waitpid(middle, nullptr, 0);
    return grandchild;
}

}  // namespace

int main() {
    const char* act = std::getenv("HOSTILE");
    const char* home = std::getenv("ZQT_HOME");
    const std::string what = act == nullptr ? "" : act;
    if (const char* lifeline = std::getenv("LIFELINE"); lifeline != nullptr) {
        if (open(lifeline, O_WRONLY) < 0) return 3;
    }
    bool done = true;
    if (what.starts_with("deep=") && home != nullptr) {
        done = build_deep_tree(home, std::strtol(what.c_str() + 5, nullptr, 10));
    } else if (what == "fds" && std::getenv("RECORD") != nullptr) {
        done = report_descriptors(std::getenv("RECORD"));
    } else if (what.starts_with("escape=") && std::getenv("RECORD") != nullptr) {
        const std::string record = std::getenv("RECORD");
        const pid_t escapee = escape(what.substr(7, what.find(',') - 7), home, record);
        done = escapee > 0 && write_pid(record + "/escapee", escapee);
        if (done && what.ends_with(",hang")) {
            if (!write_pid(record + "/started", getpid())) return 3;
            while (true) pause();
        }
    }
    if (!done) return 3;
    char buffer[4096];
    while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    return write(STDOUT_FILENO, kGoodLine, std::strlen(kGoodLine)) > 0 ? 0 : 1;
}
