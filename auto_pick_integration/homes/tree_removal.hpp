#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// Removes everything inside the directory open at `dir` (which stays open and in place).
// Iterative: a bounded number of descriptors and a flat stack whatever the depth. Directories
// the owner cannot read, write or enter are given owner permissions first, through a descriptor
// of that very directory opened without following links; symbolic links are unlinked, never
// followed; other file systems and mounts inside are never entered, nor anything unmounted, and
// an entry kept by the immutable or append-only attribute stays as it is. Returns whether the
// directory ended up empty; when it did not, `left` (if given) names the first entry that stays,
// relative to `dir`, and why. Never throws.
bool empty_directory_tree(int dir, std::string* left = nullptr) noexcept;

// Called, when set, between looking at a directory that needs owner permissions and changing
// them: lets a test swap the entry at exactly that moment. Null in the program.
using RemovalSeam = void (*)(int dir, const char* name);
extern RemovalSeam removal_seam;

// Where an open directory lies: its file system and, where the system tells (Linux 5.8 and
// later), its mount. A bind mount of a directory of the same file system differs only in the
// mount; where the mount is not told, only the file system tells places apart.
struct MountPlace {
    dev_t device = 0;
    std::uint64_t mount = 0;
    bool mount_known = false;
};
// False when `fd` cannot be looked at.
bool mount_place(int fd, MountPlace& place) noexcept;
[[nodiscard]] bool same_mount(const MountPlace& a, const MountPlace& b) noexcept;
