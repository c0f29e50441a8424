#include "descriptors.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "platform_features.hpp"

namespace auto_pick {

int make_cloexec_pipe(std::array<int, 2>& ends, bool nonblocking) noexcept {
#if AUTO_PICK_HAVE_PIPE2
    return pipe2(ends.data(), O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0));
#else
    if (pipe(ends.data()) != 0) return -1;
    for (const int end : ends) {
        const int fd_flags = fcntl(end, F_GETFD);
        const int status_flags = fcntl(end, F_GETFL);
        if (fd_flags < 0 || status_flags < 0 || fcntl(end, F_SETFD, fd_flags | FD_CLOEXEC) != 0 ||
            (nonblocking && fcntl(end, F_SETFL, status_flags | O_NONBLOCK) != 0)) {
            const int error = errno;
            close(ends[0]);
            close(ends[1]);
            errno = error;
            return -1;
        }
    }
    return 0;
#endif
}

void close_descriptors_from(int first) noexcept {
#if AUTO_PICK_HAVE_CLOSE_RANGE
    if (close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
#endif
    rlimit limit{};
    long end = 1L << 20;  // the scan's bound when the limit is unlimited or huge
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < static_cast<rlim_t>(end)) {
        end = static_cast<long>(limit.rlim_cur);
    }
    for (long fd = first; fd < end; ++fd) close(static_cast<int>(fd));
}

}  // namespace auto_pick
