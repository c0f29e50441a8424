#include "tree_removal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "unique_fd.hpp"

bool mount_place(int fd, MountPlace& place) noexcept {
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    place = MountPlace{st.st_dev, 0, false};
#if defined(__linux__) && defined(STATX_MNT_ID)
    struct statx sx {};
    if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) == 0 &&
        (sx.stx_mask & STATX_MNT_ID) != 0) {
        place.mount = sx.stx_mnt_id;
        place.mount_known = true;
    }
#endif
    return true;
}

bool same_mount(const MountPlace& a, const MountPlace& b) noexcept {
    if (a.device != b.device) return false;
    return !a.mount_known || !b.mount_known || a.mount == b.mount;
}

RemovalSeam removal_seam = nullptr;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

namespace {

constexpr mode_t kOwnerAll = S_IRWXU;

// A directory entered on the way down: its name in its parent, and which directory the parent
// was, so the way back up can be checked.
struct Level {
    std::string name;
    dev_t parent_dev;
    ino_t parent_ino;
    std::set<std::string> stuck;  // entries of this directory that cannot be removed
};

bool is_dot(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

enum class Removal { kRemoved, kDescend, kStuck };

// Removes `name` from the directory open at `dir` if it can go at once (a file, a link, an
// empty directory); a directory that must be emptied first asks to be entered. When it is
// stuck, `error` says why.
Removal remove_entry(int dir, const char* name, int& error) {
    if (unlinkat(dir, name, 0) == 0) return Removal::kRemoved;
    error = errno;
    if (errno == EISDIR || errno == EPERM) {
        if (unlinkat(dir, name, AT_REMOVEDIR) == 0) return Removal::kRemoved;
        if (errno == ENOTEMPTY || errno == EEXIST) return Removal::kDescend;
        if (errno != ENOTDIR) error = errno;
    }
    return Removal::kStuck;
}

// Why an entry stays, in words: a mount point refuses its removal as busy, and an immutable or
// append-only entry (chattr +i, +a) as not permitted, even to root; neither is ever undone here.
std::string why_stuck(int error) {
    if (error == EBUSY) return "a file system is mounted there";
    if (error == EPERM) return "Operation not permitted (immutable or append-only?)";
    return std::strerror(error);
}

// Removes what can go at once from the directory open at `dir`: files, links and empty
// directories. Returns the first directory that needs emptying first, unless stuck. Each entry
// newly stuck goes to `noted`, with why.
template <typename Noted>
std::optional<std::string> clear_level(int dir, std::set<std::string>& stuck, Noted noted) {
    const int copy = fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::nullopt;
    DIR* stream = fdopendir(copy);
    if (stream == nullptr) {
        close(copy);
        return std::nullopt;
    }
    rewinddir(stream);
    std::optional<std::string> descend;
    while (const dirent* entry = readdir(stream)) {
        const char* name = entry->d_name;
        if (is_dot(name) || stuck.contains(name)) continue;
        int error = 0;
        const Removal removal = remove_entry(dir, name, error);
        if (removal == Removal::kRemoved) continue;
        if (removal == Removal::kDescend) {
            descend = name;
            break;
        }
        stuck.insert(name);
        noted(name, why_stuck(error));
    }
    closedir(stream);
    return descend;
}

// Gives the directory open at `child` owner permissions. The descriptor is the directory itself,
// opened without following links, so a name swapped for a link meanwhile changes nothing outside.
// A directory its owner cannot read is open only as a path (O_PATH), which fchmod refuses; the
// system's own name for that descriptor reaches the same inode and no other.
void give_owner_permissions(int child, mode_t mode) {
    if (fchmod(child, mode) == 0 || errno != EBADF) return;
#ifdef __linux__
    const std::string self = "/proc/self/fd/" + std::to_string(child);
    chmod(self.c_str(), mode);
#endif
}

// Opens directory `name` inside `dir` without following links: for reading where it can be read,
// else (a directory its owner may not read) as a path only. Empty unless it is the directory
// `expected` describes.
Fd open_same_directory(int dir, const std::string& name, const struct stat& expected,
                       const MountPlace& root) {
    Fd child(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
#ifdef O_PATH
    if (child.get() < 0 && errno == EACCES) {
        child = Fd(openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
#endif
    struct stat opened {};
    MountPlace place;
    if (child.get() < 0 || fstat(child.get(), &opened) != 0 || opened.st_dev != expected.st_dev ||
        opened.st_ino != expected.st_ino || !mount_place(child.get(), place) ||
        !same_mount(place, root)) {
        return {};  // not the directory looked at, or a mount: another tree, never ours to touch
    }
    return child;
}

// Opens directory `name` inside `dir` for emptying, giving it owner permissions if it lacks
// them. Refuses anything but a directory on the same file system and mount as the root.
Fd enter(int dir, const std::string& name, const MountPlace& root) {
    struct stat st {};
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_dev != root.device) {
        return {};
    }
    if ((st.st_mode & kOwnerAll) != kOwnerAll) {
        if (removal_seam != nullptr) removal_seam(dir, name.c_str());
        const Fd held = open_same_directory(dir, name, st, root);
        if (held.get() < 0) return {};
        give_owner_permissions(held.get(), (st.st_mode & 07777) | kOwnerAll);
    }
    return open_same_directory(dir, name, st, root);
}

bool empty_tree(int root, std::string* left) {
    struct stat root_st {};
    MountPlace root_place;
    if (fstat(root, &root_st) != 0 || !mount_place(root, root_place)) return false;
    if ((root_st.st_mode & kOwnerAll) != kOwnerAll) {
        fchmod(root, (root_st.st_mode & 07777) | kOwnerAll);
    }
    Fd current(fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (current.get() < 0) return false;
    std::set<std::string> root_stuck;
    std::vector<Level> path;  // the directories between the root and `current`
    // The first entry that stays, by its path below the root.
    const auto noted = [&](const std::string& name, const std::string& why) {
        if (left == nullptr || !left->empty()) return;
        for (const Level& level : path) *left += level.name + "/";
        *left += name + ": " + why;
    };
    while (true) {
        std::set<std::string>& stuck = path.empty() ? root_stuck : path.back().stuck;
        if (const std::optional<std::string> name = clear_level(current.get(), stuck, noted)) {
            Fd child = enter(current.get(), *name, root_place);
            struct stat here {};
            if (child.get() < 0 || fstat(current.get(), &here) != 0) {
                stuck.insert(*name);
                noted(*name, "cannot be entered (another file system or mount, or no access)");
                continue;
            }
            path.push_back(Level{*name, here.st_dev, here.st_ino, {}});
            current = std::move(child);
            continue;
        }
        if (path.empty()) return root_stuck.empty();
        // Back up one level, but only into the directory we came from.
        Fd parent(openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat parent_st {};
        if (parent.get() < 0 || fstat(parent.get(), &parent_st) != 0 ||
            parent_st.st_dev != path.back().parent_dev ||
            parent_st.st_ino != path.back().parent_ino) {
            if (left != nullptr && left->empty()) *left = "the tree was moved during its removal";
            return false;
        }
        const std::string name = std::move(path.back().name);
        path.pop_back();
        current = std::move(parent);
        if (unlinkat(current.get(), name.c_str(), AT_REMOVEDIR) == 0) continue;
        const int error = errno;
        (path.empty() ? root_stuck : path.back().stuck).insert(name);
        if (error != ENOTEMPTY && error != EEXIST) noted(name, why_stuck(error));
    }
}

}  // namespace

bool empty_directory_tree(int dir, std::string* left) noexcept {
    try {
        return empty_tree(dir, left);
    } catch (...) {
        return false;  // out of memory: what is left stays, as with any failed removal
    }
}
