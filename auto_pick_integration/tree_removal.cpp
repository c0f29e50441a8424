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

// Removes what can go at once from the directory open at `dir`: files, links and empty
// directories. Returns the first directory that needs emptying first, unless stuck.
std::optional<std::string> clear_level(int dir, std::set<std::string>& stuck) {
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
        if (unlinkat(dir, name, 0) == 0) continue;
        if (errno == EISDIR || errno == EPERM) {
            if (unlinkat(dir, name, AT_REMOVEDIR) == 0) continue;
            if (errno == ENOTEMPTY || errno == EEXIST) {
                descend = name;
                break;
            }
        }
        stuck.insert(name);
    }
    closedir(stream);
    return descend;
}

// Opens directory `name` inside `dir` for emptying, giving it owner permissions if it lacks
// them. Refuses anything but a directory on the same file system.
Fd enter(int dir, const std::string& name, dev_t device) {
    struct stat st {};
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_dev != device) {
        return {};
    }
    if ((st.st_mode & kOwnerAll) != kOwnerAll) {
        fchmodat(dir, name.c_str(), (st.st_mode & 07777) | kOwnerAll, 0);
    }
    Fd child(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {};
    if (child.get() < 0 || fstat(child.get(), &opened) != 0 || opened.st_dev != st.st_dev ||
        opened.st_ino != st.st_ino) {
        return {};
    }
    return child;
}

bool empty_tree(int root) {
    struct stat root_st {};
    if (fstat(root, &root_st) != 0) return false;
    if ((root_st.st_mode & kOwnerAll) != kOwnerAll) {
        fchmod(root, (root_st.st_mode & 07777) | kOwnerAll);
    }
    Fd current(fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (current.get() < 0) return false;
    std::set<std::string> root_stuck;
    std::vector<Level> path;  // the directories between the root and `current`
    while (true) {
        std::set<std::string>& stuck = path.empty() ? root_stuck : path.back().stuck;
        if (const std::optional<std::string> name = clear_level(current.get(), stuck)) {
            Fd child = enter(current.get(), *name, root_st.st_dev);
            struct stat here {};
            if (child.get() < 0 || fstat(current.get(), &here) != 0) {
                stuck.insert(*name);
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
            return false;  // the tree was moved while we worked in it
        }
        const std::string name = std::move(path.back().name);
        path.pop_back();
        current = std::move(parent);
        if (unlinkat(current.get(), name.c_str(), AT_REMOVEDIR) != 0) {
            (path.empty() ? root_stuck : path.back().stuck).insert(name);
        }
    }
}

}  // namespace

bool empty_directory_tree(int dir) noexcept {
    try {
        return empty_tree(dir);
    } catch (...) {
        return false;  // out of memory: what is left stays, as with any failed removal
    }
}
