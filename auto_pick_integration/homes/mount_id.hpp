#pragma once

#include <cstdint>

namespace auto_pick {

// The id of the mount the open file `fd` lies on, where the system tells one (Linux 5.8 and
// later), else 0. A bind mount of a directory of the same file system differs from it only there.
[[nodiscard]] std::uint64_t mount_id(int fd) noexcept;

}  // namespace auto_pick
