// The suite's process 1 in a pid namespace of its own: starts the command it is given, reaps
// every orphan the moment it ends (a slow process 1 lets them pile up as zombies until the
// process table is full), and exits with the command's status. Its exit ends whatever is left
// in the namespace.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

volatile sig_atomic_t command_pid = 0;

// Process 1 gets no signal it does not handle: a stop asked of the suite goes on to its command.
void pass_on(int sig) {
    if (command_pid > 0) (void)kill(command_pid, sig);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        (void)std::fprintf(stderr, "usage: suite_init COMMAND [ARG...]\n");
        return 2;
    }
    const pid_t command = fork();
    if (command < 0) {
        (void)std::fprintf(stderr, "suite_init: fork: %s\n", std::strerror(errno));
        return 1;
    }
    if (command == 0) {
        execvp(argv[1], argv + 1);
        (void)std::fprintf(stderr, "suite_init: cannot start %s: %s\n", argv[1],
                           std::strerror(errno));
        _exit(127);
    }
    command_pid = command;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) (void)std::signal(sig, pass_on);
    while (true) {
        int status = 0;
        const pid_t ended = wait(&status);
        if (ended < 0 && errno == EINTR) continue;
        if (ended < 0) return 1;
        if (ended != command) continue;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return 128 + WTERMSIG(status);
    }
}
