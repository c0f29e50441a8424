/*
 * Makes a pipe with its flags set, through pipe2 where the platform has it, otherwise through pipe
 * and then fcntl on each end.
 */
#include "cloexec_pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform_features.hpp"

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
            // close may overwrite errno, so the cause is saved first and restored for the caller.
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
