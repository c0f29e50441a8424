#include "descriptors.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Bounds the last resort when the limit is unlimited or huge.
constexpr long kMaxScanned = 1L << 20;

bool close_range_works(int first, int keep) noexcept {
#ifdef SYS_close_range
    const auto from = static_cast<unsigned>(first);
    const auto kept = static_cast<unsigned>(keep);
    if (keep >= first) {
        if (keep > first && syscall(SYS_close_range, from, kept - 1, 0) != 0) return false;
        return syscall(SYS_close_range, kept + 1, ~0U, 0) == 0;
    }
    return syscall(SYS_close_range, from, ~0U, 0) == 0;
#else
    (void)first;
    (void)keep;
    return false;
#endif
}

// The number spelled by `name`, or -1.
long parse_fd(const char* name) noexcept {
    long value = 0;
    if (*name == '\0') return -1;
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9' || value > kMaxScanned) return -1;
        value = value * 10 + (*name - '0');
    }
    return value;
}

bool close_listed(int first, int keep) noexcept {
#ifdef SYS_getdents64
    const int dir = static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir < 0) return false;
    // The listing follows the descriptor table by number, so closing while reading skips none.
    alignas(8) char buffer[2048];
    while (true) {
        const long n = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
        if (n < 0) {
            close(dir);
            return false;  // the caller closes by number instead
        }
        if (n == 0) break;
        for (long at = 0; at < n;) {
            // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
            std::uint16_t reclen = 0;
            std::memcpy(&reclen, buffer + at + 16, sizeof reclen);
            const long fd = parse_fd(buffer + at + 19);
            if (fd >= first && fd != keep && fd != dir) close(static_cast<int>(fd));
            at += reclen;
        }
    }
    close(dir);
    return true;
#else
    (void)first;
    (void)keep;
    return false;
#endif
}

}  // namespace

void close_descriptors_from(int first, int keep) noexcept {
    if (close_range_works(first, keep) || close_listed(first, keep)) return;
    const long last = descriptor_scan_end(kMaxScanned);
    for (long fd = first; fd < last; ++fd) {
        if (fd != keep) close(static_cast<int>(fd));
    }
}
