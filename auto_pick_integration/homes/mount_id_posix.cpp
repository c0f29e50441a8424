// The portable route (macOS, the BSDs): no mount id, so the file system alone tells places apart.

#include "mount_id.hpp"

namespace auto_pick {

std::uint64_t mount_id(int /*fd*/) noexcept {
    return 0;
}

}  // namespace auto_pick
