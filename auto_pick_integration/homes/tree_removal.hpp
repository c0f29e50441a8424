#pragma once

#include <string>

namespace auto_pick {

// Removes everything inside the directory open at `dir` (which stays open and in place).
// Iterative: a bounded number of descriptors and a flat stack whatever the depth. Symbolic links
// are unlinked, never followed; a directory is entered only without following a link and on the
// file system and mount of `dir` (nothing is unmounted), and given owner permissions if it lacks
// them; an entry kept by the immutable or append-only attribute stays as it is. Returns whether
// the directory ended up empty; when it did not, `left` (if given) names the first entry that
// stays, relative to `dir`, and why. Never throws.
bool empty_directory_tree(int dir, std::string* left = nullptr) noexcept;

// Whether the open files `a` and `b` lie on one file system and, where the system tells (see
// mount_id), one mount. False when either cannot be looked at.
[[nodiscard]] bool same_mount(int a, int b) noexcept;

}  // namespace auto_pick
