// The portable start, for systems without vfork and the kernel calls the Linux start makes
// (macOS, the BSDs): posix_spawn with every signal at its default, an empty mask, a new session
// (or process group), and file actions that wire the three pipe ends onto the standard streams.

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>

#include "descriptors.hpp"
#include "platform_features.hpp"
#include "process_start.hpp"

namespace {

#if !AUTO_PICK_HAVE_SPAWN_ADDCLOSEFROM
// Descriptors numbered below this are found by trying each; a listing finds the rest.
constexpr long kScannedBelow = 1L << 16;

void mark_close_on_exec(int fd) noexcept {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Without a file action that closes every other descriptor, each one this process has open is
// marked close-on-exec instead, so exec drops it: by number up to the descriptor limit, and
// through the /dev/fd listing for any above (where the system lists them there).
void mark_all_close_on_exec(int first) noexcept {
    const long last = descriptor_scan_end(kScannedBelow);
    for (long fd = first; fd < last; ++fd) mark_close_on_exec(static_cast<int>(fd));
    DIR* listing = opendir("/dev/fd");
    if (listing == nullptr) return;
    while (const dirent* entry = readdir(listing)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && fd >= last) {
            mark_close_on_exec(static_cast<int>(fd));
        }
    }
    closedir(listing);
}

// The marking and the start must not interleave with another start; the cases are serialised
// already, and nothing else in the program opens descriptors while a case runs.
std::mutex start_mutex;
#endif

class Attributes {
  public:
    Attributes() noexcept { error_ = posix_spawnattr_init(&attr_); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    ~Attributes() {
        if (error_ == 0) posix_spawnattr_destroy(&attr_);
    }

    // Every signal at its default (an ignored one stays ignored across exec), none blocked, a
    // session of its own where the system can start one (no controlling terminal, so a tool
    // reaching for the terminal gets an error instead of being stopped), else a process group.
    int prepare() noexcept {
        if (error_ != 0) return error_;
        sigset_t all;
        sigset_t none;
        sigfillset(&all);
        sigemptyset(&none);
#ifdef POSIX_SPAWN_SETSID
        // The new session's group: a group asked for besides would be refused to its leader.
        const short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID;
#else
        const short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP;
#endif
        for (const int error :
             {posix_spawnattr_setsigdefault(&attr_, &all),
              posix_spawnattr_setsigmask(&attr_, &none), posix_spawnattr_setpgroup(&attr_, 0),
              posix_spawnattr_setflags(&attr_, flags)}) {
            if (error != 0) return error;
        }
        return 0;
    }
    [[nodiscard]] const posix_spawnattr_t* get() const noexcept {
        return &attr_;
    }

  private:
    posix_spawnattr_t attr_{};
    int error_ = 0;
};

class FileActions {
  public:
    FileActions() noexcept { error_ = posix_spawn_file_actions_init(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    ~FileActions() {
        if (error_ == 0) posix_spawn_file_actions_destroy(&actions_);
    }

    // The pipe ends onto the standard streams (they sit above them, and are close-on-exec
    // themselves), then every other descriptor closed where the system has an action for it.
    int prepare(const ProcessStart& start) noexcept {
        if (error_ != 0) return error_;
        for (const int error :
             {posix_spawn_file_actions_adddup2(&actions_, start.in, STDIN_FILENO),
              posix_spawn_file_actions_adddup2(&actions_, start.out, STDOUT_FILENO),
              posix_spawn_file_actions_adddup2(&actions_, start.err, STDERR_FILENO)}) {
            if (error != 0) return error;
        }
#if AUTO_PICK_HAVE_SPAWN_ADDCLOSEFROM
        return posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
#else
        return 0;
#endif
    }
    [[nodiscard]] const posix_spawn_file_actions_t* get() const noexcept {
        return &actions_;
    }

  private:
    posix_spawn_file_actions_t actions_{};
    int error_ = 0;
};

}  // namespace

Started start_process(const ProcessStart& start) noexcept {
    Attributes attributes;
    FileActions actions;
    if (const int error = attributes.prepare(); error != 0) return {-1, error};
    if (const int error = actions.prepare(start); error != 0) return {-1, error};
#if !AUTO_PICK_HAVE_SPAWN_ADDCLOSEFROM
    const std::lock_guard<std::mutex> lock(start_mutex);
    mark_all_close_on_exec(STDERR_FILENO + 1);
#endif
    pid_t pid = -1;
    const int error = start.search_path ? posix_spawnp(&pid, start.program, actions.get(),
                                                       attributes.get(), start.argv, start.envp)
                                        : posix_spawn(&pid, start.program, actions.get(),
                                                      attributes.get(), start.argv, start.envp);
    if (error != 0) return {-1, error};
    return {pid, 0};
}

bool children_die_with_parent() noexcept {
    // POSIX has no parent-death signal: the tool's process group is ended whenever this process
    // lives to end it (the run's end, an interrupt), but not when it is killed outright.
    return false;
}
