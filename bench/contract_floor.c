/* The four cases with nothing but what their contract needs: a fresh home, the clear case's
 * live record, the environment, one spawn on three pipes, the payload, both outputs to their
 * ends, the exit status, the needles and the home's removal. It is the speed floor that the
 * real program is timed against, so it stays one thread, one poll loop and no more.
 * Usage: contract_floor /path/to/tavik. Exits 0 when all four cases pass, 1 otherwise. */

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

/* A tool that hangs ends its run here, killed, rather than the timing. */
enum { kDeadlineSeconds = 60 };
static volatile sig_atomic_t running_tool;
static volatile sig_atomic_t timed_out;

static void on_deadline(int signal_number) {
    (void)signal_number;
    timed_out = 1;
    if (running_tool > 0) kill((pid_t)running_tool, SIGKILL);
}

#define SESSION_ID "00000000-0000-4000-8000-000000000000"
#define RECORD_ID "phase33-test-clear"
#define AUTO_PICK_TAG "<zqt-live-auto-pick>"

struct floor_case {
    const char* name;
    const char* payload;
    /* The case's own settings, "NAME=value", after the baseline; null-terminated. */
    const char* const* settings;
    int seeds_record;
    int expects_auto_pick;
};

static const char* const clear_settings[] = {"TAVIK_SESSION_ID=" SESSION_ID,
                                             "ZQT_TRAMPOLINE_GUARD=1", NULL};
static const char* const handoff_settings[] = {"TAVIK_HANDOFF_CHILD=1", NULL};
static const char* const no_settings[] = {NULL};

static const struct floor_case cases[] = {
    {"coexists_with_orbitane_reorientation_on_clear",
     "{\"source\":\"clear\",\"session_id\":\"" SESSION_ID "\"}", clear_settings, 1, 0},
    {"emits_auto_pick_on_clean_startup",
     "{\"source\":\"startup\",\"session_id\":\"" SESSION_ID "\"}", no_settings, 0, 1},
    {"rejects_silently_when_handoff_child",
     "{\"source\":\"startup\",\"session_id\":\"" SESSION_ID "\"}", handoff_settings, 0, 0},
    {"rejects_veyra_wrapper_agent_type",
     "{\"source\":\"startup\",\"agent_type\":\"veyra\",\"session_id\":\"" SESSION_ID "\"}",
     no_settings, 0, 0},
};

/* Set by the baseline (the home under three names) or removed by it. */
static const char* const baseline_names[] = {"ZQT_HOME",
                                             "HOME",
                                             "USERPROFILE",
                                             "TAVIK_HANDOFF_CHILD",
                                             "ZQT_TRAMPOLINE_GUARD",
                                             "TAVIK_ECHO_COMMUNE",
                                             "TAVIK_SKIP_RESUME",
                                             "CLAUDE_CODE_TEAM_NAME",
                                             NULL};

struct buffer {
    char* data;
    size_t size;
    size_t capacity;
};

static int fail(const char* name, const char* what) {
    printf("%s: %s\n", name, what);
    return 1;
}

/* memmem is not in POSIX: the needles are short and the outputs small. */
static int contains(const char* text, size_t size, const char* needle) {
    const size_t n = strlen(needle);
    if (size < n) return 0;
    for (const char* p = text; n <= size - (size_t)(p - text);) {
        const char* first = memchr(p, needle[0], size - (size_t)(p - text) - n + 1);
        if (first == NULL) return 0;
        if (memcmp(first, needle, n) == 0) return 1;
        p = first + 1;
    }
    return 0;
}

static int write_file(const char* path, const char* text) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    const size_t size = strlen(text);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, text + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return -1;
        }
        done += (size_t)n;
    }
    return close(fd);
}

static int seed_record(const char* home) {
    char path[4096];
    char info[512];
    const long pid = (long)getpid();
    (void)snprintf(path, sizeof path, "%s/tavikery", home);
    if (mkdir(path, 0777) != 0) return -1;
    (void)snprintf(path, sizeof path, "%s/tavikery/" RECORD_ID, home);
    if (mkdir(path, 0777) != 0) return -1;
    (void)snprintf(path, sizeof path, "%s/tavikery/" RECORD_ID "/ready", home);
    if (write_file(path, "") != 0) return -1;
    (void)snprintf(info, sizeof info,
                   "{\"tavik_id\":\"" RECORD_ID
                   "\",\"started\":\"2026-05-16 00:00:00 PDT\",\"mode\":\"listen\",\"pid\":%ld,"
                   "\"session_id\":\"" SESSION_ID "\",\"state\":\"live\",\"parent_pid\":%ld}",
                   pid, pid);
    (void)snprintf(path, sizeof path, "%s/tavikery/" RECORD_ID "/info.json", home);
    return write_file(path, info);
}

static int names(const char* entry, const char* name) {
    const size_t n = strlen(name);
    return strncmp(entry, name, n) == 0 && entry[n] == '=';
}

static int dropped(const char* entry, const char* const* settings) {
    for (const char* const* name = baseline_names; *name != NULL; ++name) {
        if (names(entry, *name)) return 1;
    }
    /* A case's setting replaces the caller's value: the last entry wins. */
    for (const char* const* setting = settings; *setting != NULL; ++setting) {
        const size_t n = (size_t)(strchr(*setting, '=') - *setting);
        if (strncmp(entry, *setting, n + 1) == 0) return 1;
    }
    return 0;
}

/* The caller's environment, the baseline, then the case's settings. The strings of `homes`
 * must outlive the result. */
static char** child_environment(const char* const* settings, char homes[3][1100],
                                const char* home) {
    size_t count = 0;
    while (environ[count] != NULL) ++count;
    char** env = malloc((count + 3 + 3 + 1) * sizeof *env);
    if (env == NULL) return NULL;
    size_t n = 0;
    for (char** entry = environ; *entry != NULL; ++entry) {
        if (!dropped(*entry, settings)) env[n++] = *entry;
    }
    (void)snprintf(homes[0], sizeof homes[0], "ZQT_HOME=%s", home);
    (void)snprintf(homes[1], sizeof homes[1], "HOME=%s", home);
    (void)snprintf(homes[2], sizeof homes[2], "USERPROFILE=%s", home);
    for (int i = 0; i < 3; ++i) env[n++] = homes[i];
    for (const char* const* setting = settings; *setting != NULL; ++setting) {
        env[n++] = (char*)*setting;
    }
    env[n] = NULL;
    return env;
}

static int pipe_cloexec(int fds[2]) {
    if (pipe(fds) != 0) return -1;
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    return 0;
}

/* Reads what is there into the spare space of `into`, growing it first; 0 at end of stream. */
static ssize_t read_some(int fd, struct buffer* into) {
    if (into->capacity - into->size < 4096) {
        const size_t capacity = into->capacity == 0 ? 16384 : into->capacity * 2;
        char* data = realloc(into->data, capacity);
        if (data == NULL) return -1;
        into->data = data;
        into->capacity = capacity;
    }
    ssize_t n;
    do n = read(fd, into->data + into->size, into->capacity - into->size);
    while (n < 0 && errno == EINTR);
    if (n > 0) into->size += (size_t)n;
    return n;
}

/* Runs the tool once; the exit status as waitpid gives it, or -1 when it cannot be run. */
static int run_tool(const char* tool, char** env, const char* payload, struct buffer* out,
                    struct buffer* err) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe_cloexec(in_pipe) != 0) return -1;
    if (pipe_cloexec(out_pipe) != 0) {
        close(in_pipe[0]);
        close(in_pipe[1]);
        return -1;
    }
    if (pipe_cloexec(err_pipe) != 0) {
        close(in_pipe[0]);
        close(in_pipe[1]);
        close(out_pipe[0]);
        close(out_pipe[1]);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    /* This process ignores SIGPIPE, for a tool that exits unread; the tool gets the default. */
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &pipe_signal);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    char* argv[] = {(char*)tool, "plugin-session-start", NULL};
    pid_t pid = -1;
    timed_out = 0;
    const int spawned = posix_spawn(&pid, tool, &actions, &attributes, argv, env);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (spawned != 0) {
        close(in_pipe[1]);
        close(out_pipe[0]);
        close(err_pipe[0]);
        return -1;
    }
    running_tool = pid;
    alarm(kDeadlineSeconds);

    /* The payload fits the pipe's buffer, so this write does not wait for the tool. */
    const size_t size = strlen(payload);
    for (size_t done = 0; done < size;) {
        const ssize_t n = write(in_pipe[1], payload + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        done += (size_t)n;
    }
    close(in_pipe[1]);

    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    struct buffer* buffers[2] = {out, err};
    int open_streams = 2;
    while (open_streams > 0) {
        if (poll(fds, 2, -1) < 0) {
            /* Past the deadline, a process the tool left behind may still hold the pipes. */
            if (errno == EINTR && !timed_out) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            if (read_some(fds[i].fd, buffers[i]) <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd >= 0) close(fds[i].fd);
    }

    int status = 0;
    int waited;
    while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) continue;
    running_tool = 0;
    alarm(0);
    return waited < 0 ? -1 : status;
}

static int check_startup(const char* name, int status, const struct buffer* out) {
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(name, "tool did not exit 0");
    const char* end = out->data + out->size;
    for (const char* line = out->data; line != NULL && line < end;) {
        const char* newline = memchr(line, '\n', (size_t)(end - line));
        const size_t size = (size_t)((newline != NULL ? newline : end) - line);
        if (contains(line, size, "hookSpecificOutput") &&
            contains(line, size, "zqt-live-auto-pick")) {
            if (!contains(line, size, "\"hookEventName\":\"SessionStart\"")) {
                return fail(name, "first envelope line lacks \"hookEventName\":\"SessionStart\"");
            }
            if (!contains(line, size, AUTO_PICK_TAG)) {
                return fail(name, "first envelope line lacks " AUTO_PICK_TAG);
            }
            return 0;
        }
        line = newline != NULL ? newline + 1 : NULL;
    }
    return fail(name, "no stdout line holds hookSpecificOutput and zqt-live-auto-pick");
}

static int check_silent(const char* name, const struct buffer* out, const struct buffer* err) {
    if (contains(out->data, out->size, AUTO_PICK_TAG)) return fail(name, "stdout holds the tag");
    if (contains(err->data, err->size, "auto-pick")) return fail(name, "stderr holds auto-pick");
    return 0;
}

static int remove_entry(const char* path, const struct stat* info, int type, struct FTW* walk) {
    (void)info;
    (void)type;
    (void)walk;
    (void)remove(path);
    return 0;
}

static int run_case(const char* tool, const char* tmpdir, const struct floor_case* c) {
    char home[1024];
    const int length = snprintf(home, sizeof home, "%s/contract_floor-XXXXXX", tmpdir);
    if (length < 0 || (size_t)length >= sizeof home || mkdtemp(home) == NULL) {
        return fail(c->name, "cannot make the home");
    }
    int failed = 0;
    char homes[3][1100];
    char** env = NULL;
    struct buffer out = {NULL, 0, 0};
    struct buffer err = {NULL, 0, 0};
    if (c->seeds_record && seed_record(home) != 0) {
        failed = fail(c->name, "cannot write the live record");
    } else if ((env = child_environment(c->settings, homes, home)) == NULL) {
        failed = fail(c->name, "out of memory");
    } else {
        const int status = run_tool(tool, env, c->payload, &out, &err);
        if (timed_out) {
            failed = fail(c->name, "tool killed: it ran past the deadline");
        } else if (status < 0) {
            failed = fail(c->name, "failed to run tavik plugin-session-start");
        } else if (c->expects_auto_pick) {
            failed = check_startup(c->name, status, &out);
        } else {
            failed = check_silent(c->name, &out, &err);
        }
    }
    free(out.data);
    free(err.data);
    free(env);
    nftw(home, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return failed;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        (void)fprintf(stderr, "usage: %s /path/to/tavik\n", argv[0]);
        return 2;
    }
    (void)signal(SIGPIPE, SIG_IGN);
    /* Without SA_RESTART: the deadline breaks into a blocked poll or waitpid. */
    struct sigaction deadline;
    memset(&deadline, 0, sizeof deadline);
    deadline.sa_handler = on_deadline;
    sigemptyset(&deadline.sa_mask);
    sigaction(SIGALRM, &deadline, NULL);
    const char* tmpdir = getenv("TMPDIR");
    if (tmpdir == NULL || tmpdir[0] == '\0') tmpdir = "/tmp";
    int failures = 0;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        failures += run_case(argv[1], tmpdir, &cases[i]);
    }
    return failures == 0 ? 0 : 1;
}
