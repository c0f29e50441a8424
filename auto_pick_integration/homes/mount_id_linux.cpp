// Mounts told apart by their id: statx, Linux 5.8 and later.

#include <fcntl.h>
#include <sys/stat.h>

#include "mount_id.hpp"

namespace auto_pick {

std::uint64_t mount_id(int fd) noexcept {
    struct statx sx {};
    if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 || (sx.stx_mask & STATX_MNT_ID) == 0) {
        return 0;  // a kernel before 5.8: the file system alone tells places apart
    }
    return sx.stx_mnt_id;
}

}  // namespace auto_pick
