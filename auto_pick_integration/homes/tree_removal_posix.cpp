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

#include "mount_id.hpp"
#include "unique_fd.hpp"

namespace auto_pick {

bool same_mount(int a, int b) noexcept {
    struct stat sa {};
    struct stat sb {};
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           mount_id(a) == mount_id(b);
}

namespace {

constexpr int kOpenDirectory = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A directory on the way down from the root: its name in its parent, which directory it is (so
// the way back up can be checked), and its entries that cannot be removed.
struct Level {
    std::string name;
    dev_t dev;
    ino_t ino;
    std::set<std::string> stuck;
};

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
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || stuck.contains(name) ||
            unlinkat(dir, name, 0) == 0) {
            continue;
        }
        int error = errno;
        // A directory (EPERM outside Linux, where EPERM also means an immutable entry).
        if (error == EISDIR || error == EPERM) {
            if (unlinkat(dir, name, AT_REMOVEDIR) == 0) continue;
            if (errno == ENOTEMPTY || errno == EEXIST) {
                descend = name;
                break;
            }
            if (errno != ENOTDIR) error = errno;
        }
        stuck.insert(name);
        noted(name, why_stuck(error));
    }
    closedir(stream);
    return descend;
}

// Opens directory `name` inside `dir` for emptying, never through a link. One its owner may not
// read gets owner permissions first, by name but without following a link (so a link swapped in
// meanwhile keeps its target as it is), and only on the root's file system.
Fd open_directory(int dir, const char* name, dev_t root_device) {
    Fd child(openat(dir, name, kOpenDirectory));
    struct stat st {};
    if (!child.open() && errno == EACCES && fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_dev == root_device && fchmodat(dir, name, S_IRWXU, AT_SYMLINK_NOFOLLOW) == 0) {
        child = Fd(openat(dir, name, kOpenDirectory));
    }
    return child;
}

// Whether the directory open at `fd` (described into `st`) is on the root's file system and
// mount; if so, it is given owner permissions through that descriptor where it lacks them.
bool may_empty(int fd, int root, struct stat& st) {
    if (fstat(fd, &st) != 0 || !same_mount(fd, root)) return false;
    if ((st.st_mode & S_IRWXU) != S_IRWXU) fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
    return true;
}

bool empty_tree(int root, std::string* left) {
    Fd current(fcntl(root, F_DUPFD_CLOEXEC, 0));
    struct stat st {};
    if (!current.open() || !may_empty(current.get(), root, st)) return false;
    std::vector<Level> path{{"", st.st_dev, st.st_ino, {}}};  // the root, then each one entered
    // The first entry that stays, by its path below the root.
    const auto noted = [&](const std::string& name, const std::string& why) {
        if (left == nullptr || !left->empty()) return;
        for (std::size_t i = 1; i < path.size(); ++i) *left += path[i].name + "/";
        *left += name + ": " + why;
    };
    while (true) {
        std::set<std::string>& stuck = path.back().stuck;
        if (const std::optional<std::string> name = clear_level(current.get(), stuck, noted)) {
            Fd child = open_directory(current.get(), name->c_str(), path.front().dev);
            if (!child.open() || !may_empty(child.get(), root, st)) {
                stuck.insert(*name);
                noted(*name, "cannot be entered (another file system or mount, or no access)");
                continue;
            }
            path.push_back(Level{*name, st.st_dev, st.st_ino, {}});
            current = std::move(child);
            continue;
        }
        if (path.size() == 1) return stuck.empty();
        // Back up one level, but only into the directory we came from.
        const std::string name = std::move(path.back().name);
        path.pop_back();
        Fd parent(openat(current.get(), "..", kOpenDirectory));
        if (!parent.open() || fstat(parent.get(), &st) != 0 || st.st_dev != path.back().dev ||
            st.st_ino != path.back().ino) {
            if (left != nullptr && left->empty()) *left = "the tree was moved during its removal";
            return false;
        }
        current = std::move(parent);
        if (unlinkat(current.get(), name.c_str(), AT_REMOVEDIR) == 0) continue;
        const int error = errno;
        path.back().stuck.insert(name);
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

}  // namespace auto_pick
