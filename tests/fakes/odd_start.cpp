// Starts a program the odd ways the test program must survive:
//   odd_start [--ignore-sigchld] [--leak PATH] [--deny NAME[,NAME...]] -- PROGRAM ARGS...
// --ignore-sigchld  SIGCHLD ignored, as a parent may leave it across exec;
// --leak PATH       PATH opened without close-on-exec, a descriptor the program inherits;
// --deny NAMES      the system calls close_range and/or getdents64 made to fail with ENOSYS,
//                   as on older kernels or under a seccomp profile.

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned kArch = 0;
#endif

long syscall_number(const std::string& name) {
    if (name == "close_range") return SYS_close_range;
    if (name == "getdents64") return SYS_getdents64;
    return -1;
}

bool deny(const std::vector<long>& numbers) {
    if (kArch == 0) return false;
    std::vector<sock_filter> program = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (const long nr : numbers) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    int at = 1;
    std::vector<long> denied;
    for (; at < argc && std::strcmp(argv[at], "--") != 0; ++at) {
        const std::string option = argv[at];
        if (option == "--ignore-sigchld") {
            if (signal(SIGCHLD, SIG_IGN) == SIG_ERR) return perror("odd_start: signal"), 125;
        } else if (option == "--leak" && at + 1 < argc) {
            if (open(argv[++at], O_RDONLY) < 0) return perror("odd_start: --leak"), 125;
        } else if (option == "--deny" && at + 1 < argc) {
            std::string names = argv[++at];
            for (std::size_t start = 0; start <= names.size();) {
                const std::size_t comma = std::min(names.find(',', start), names.size());
                const long nr = syscall_number(names.substr(start, comma - start));
                if (nr < 0) return std::fprintf(stderr, "odd_start: unknown call\n"), 125;
                denied.push_back(nr);
                start = comma + 1;
            }
        } else {
            return std::fprintf(stderr, "odd_start: unknown option %s\n", option.c_str()), 125;
        }
    }
    if (at + 1 >= argc) return std::fprintf(stderr, "odd_start: no program\n"), 125;
    if (!denied.empty() && !deny(denied)) return perror("odd_start: seccomp"), 125;
    execv(argv[at + 1], argv + at + 1);
    perror("odd_start: exec");
    return 126;
}
