#include "odd_starts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "orphans.hpp"

namespace auto_pick {

void settle_odd_start() noexcept {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free descriptor is this one, since the ones below it are open.
        const int opened = open("/dev/null", O_RDWR);
        if (opened > 2) (void)close(opened);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    (void)sigaction(SIGXFSZ, &ignore, nullptr);
    adopt_orphans_if_childless();
}

}  // namespace auto_pick
