#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include "platform_features.hpp"
#if AUTO_PICK_HAVE_GETRANDOM
#include <sys/random.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "home_system.hpp"
#include "unique_fd.hpp"

namespace auto_pick {

namespace {

namespace fs = std::filesystem;

// How a directory is opened for walking or removal: never through a link.
constexpr int kOpenDirectory = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The id of the mount the open file `fd` lies on, where the system tells one, else 0. A bind
// mount of a directory of the same file system differs from it only there.
std::uint64_t mount_id([[maybe_unused]] int fd) noexcept {
#if AUTO_PICK_HAVE_STATX_MNT_ID
    struct statx sx {};
    if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID) != 0) {
        return sx.stx_mnt_id;
    }
#endif
    return 0;  // a kernel before 5.8, or another system: the file system alone tells places apart
}

// Whether the open files `a` and `b` lie on one file system and, where the system tells, one
// mount. False when either cannot be looked at.
bool same_mount(int a, int b) noexcept {
    struct stat sa {};
    struct stat sb {};
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           mount_id(a) == mount_id(b);
}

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

// Removes everything inside the directory open at `dir` (which stays open and in place).
// Iterative: a bounded number of descriptors and a flat stack whatever the depth. Symbolic links
// are unlinked, never followed; a directory is entered only without following a link and on the
// file system and mount of `dir` (nothing is unmounted), and given owner permissions if it lacks
// them; an entry kept by the immutable or append-only attribute stays as it is. Returns whether
// the directory ended up empty; when it did not, `left` (if given) names the first entry that
// stays, relative to `dir`, and why. Throws only for want of memory.
bool empty_directory_tree(int root, std::string* left) {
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

// A home is created under this mark and renamed once locked, so that a home under its final
// name is always either locked by its creator or abandoned. Its creator locks it under this mark
// first thing, so one found unlocked under it is abandoned too (its creator died before the
// rename) or about to be given up for another name (see create_home).
constexpr std::string_view kUnlockedMark = ".new";

bool is_home_name(std::string_view name) {
    if (name.ends_with(kUnlockedMark)) name.remove_suffix(kUnlockedMark.size());
    if (!name.starts_with(kHomePrefix) ||
        name.size() != kHomePrefix.size() + 2 * kHomeRandomBytes) {
        return false;
    }
    name.remove_prefix(kHomePrefix.size());
    return name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Opens `name` in `dir` only if it is a directory of ours (not a link, not someone else's).
Fd open_own_directory(int dir, const char* name) {
    Fd fd(openat(dir, name, kOpenDirectory));
    struct stat st {};
    if (fd.open() && (fstat(fd.get(), &st) != 0 || st.st_uid != geteuid())) fd.reset();
    return fd;
}

// Removes the home `name` in `base`, open and locked (or abandoned) at `home`: its tree through
// that descriptor, then its name, never followed: what stands there goes only if it can go at
// once (a link or file put in its place, an empty directory), so a home moved away is emptied
// where it is now and stays there, and a mount there stays.
void remove_home(int base, const char* name, int home, std::string* left = nullptr) noexcept {
    try {
        empty_directory_tree(home, left);
    } catch (...) {  // NOLINT(bugprone-empty-catch): out of memory: what is left stays
    }
    if (unlinkat(base, name, AT_REMOVEDIR) != 0 && errno == ENOTDIR) unlinkat(base, name, 0);
}

// Removes the homes in `base` whose names `named` takes and that `goes` picks, by their open
// directory, newest name first: each a directory of this user's on the mount of `base` (a mount
// at a home's name is another tree). Returns how many went.
template <typename Named, typename Goes>
int remove_homes(const fs::path& base, Named named, Goes goes) {
    const Fd dir(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int listing = dir.open() ? fcntl(dir.get(), F_DUPFD_CLOEXEC, 0) : -1;
    DIR* stream = listing < 0 ? nullptr : fdopendir(listing);
    if (stream == nullptr) {
        if (listing >= 0) close(listing);
        return 0;
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(stream)) {
        if (named(std::string_view(entry->d_name))) names.emplace_back(entry->d_name);
    }
    closedir(stream);
    std::ranges::sort(names, std::greater<>());
    int removed = 0;
    for (const std::string& name : names) {
        const Fd home = open_own_directory(dir.get(), name.c_str());
        if (home.open() && same_mount(home.get(), dir.get()) && goes(home.get())) {
            remove_home(dir.get(), name.c_str(), home.get());
            ++removed;
        }
    }
    return removed;
}

// Renames `from` to `to` unless `to` exists (then fails with EEXIST). In one step where the
// system has RENAME_NOREPLACE. Else the name is looked up first: rename would replace an empty
// directory under `to`, and between the look and the rename only someone who guessed the
// 128-bit random name could put one there.
bool rename_without_replacing(const fs::path& from, const fs::path& to) {
#if AUTO_PICK_HAVE_RENAME_NOREPLACE
    return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
#else
    struct stat existing {};
    if (lstat(to.c_str(), &existing) == 0) {
        errno = EEXIST;
        return false;
    }
    if (errno != ENOENT) return false;
    return rename(from.c_str(), to.c_str()) == 0;
#endif
}

// Writes `file` into the directory open at `dir`, executable by its owner alone, as a new file of
// its own: whatever the tool left under its name (a link, a hard link to a file elsewhere, a
// FIFO, a device) is unlinked first, never written through; a directory there is refused.
bool write_kept_file(int dir, const KeptFile& file) {
    if (unlinkat(dir, file.name.c_str(), 0) != 0 && errno != ENOENT) return false;
    const mode_t mode = file.executable ? 0700 : 0600;
    const int fd =
        openat(dir, file.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return false;
    std::string_view rest = file.content;
    bool written = fchmod(fd, mode) == 0;
    while (written && !rest.empty()) {
        const ssize_t n = write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return close(fd) == 0 && written;
}

// Whether `home` is a kept home of this program's: the user's own, holding the mark.
bool kept_by_us(int home) {
    struct stat mark {};
    return fstatat(home, kKeptMarkName, &mark, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(mark.st_mode) &&
           mark.st_uid == geteuid();
}

}  // namespace

fs::path system_temporary_directory(std::string& /*error*/) {
    // The variables the C++ library consults, in its order; an empty one is no directory at
    // all and counts as unset, as other programs treat it.
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        const char* configured = std::getenv(name);
        if (configured != nullptr && *configured != '\0') return configured;
    }
    return "/tmp";
}

std::string fill_random(std::span<unsigned char> bytes) {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
#if AUTO_PICK_HAVE_GETRANDOM
        const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        const char* const call = "getrandom";
#else
        // POSIX 2024 (macOS and the BSDs): up to 256 bytes at a time.
        const ssize_t n = getentropy(bytes.data() + filled, bytes.size() - filled) == 0
                              ? static_cast<ssize_t>(bytes.size() - filled)
                              : -1;
        const char* const call = "getentropy";
#endif
        if (n < 0 && errno != EINTR) return std::string(call) + ": " + std::strerror(errno);
        if (n > 0) filled += static_cast<std::size_t>(n);
    }
    return {};
}

DirectoryHandle create_home(const fs::path& path, std::string& error) {
    fs::path staged = path;
    staged += kUnlockedMark;
    if (mkdir(staged.c_str(), 0700) != 0) {
        if (errno != EEXIST) error = std::strerror(errno);
        return kNoDirectory;
    }
    const int home = open(staged.c_str(), kOpenDirectory);
    if (home >= 0 && flock(home, LOCK_EX | LOCK_NB) == 0) {
        // The umask may have taken bits away, never added any; make it exactly owner-only.
        fchmod(home, 0700);
        if (rename_without_replacing(staged, path)) return home;
    }
    const int why = errno;
    if (home >= 0) close(home);
    // Locked by someone else: a sweep that found it unlocked and removes it. Else ours and
    // empty, if still there, and it goes: rmdir removes nothing else.
    if (why != EWOULDBLOCK) rmdir(staged.c_str());
    // Gone or locked (a sweep took it before we could hold it), or the name is taken.
    if (why != ENOENT && why != EWOULDBLOCK && why != EEXIST) error = std::strerror(why);
    return kNoDirectory;
}

std::string release_home(const fs::path& path, DirectoryHandle home) noexcept {
    std::string left;
    // By its full name (absolute): no descriptor of the base is needed, so under a descriptor
    // limit reached by now an empty home still goes. What the tree walk cannot open stays,
    // unlocked once we close it, for the next run's sweep.
    remove_home(AT_FDCWD, path.c_str(), home, &left);
    close(home);  // gives up the lock only now that the home is gone
    return left;
}

std::optional<fs::path> keep_home(const fs::path& path, DirectoryHandle& home,
                                  const KeptHome& what) {
    const fs::path& kept = what.path;
    // Only while the home's name still leads to the home itself.
    struct stat opened {};
    struct stat named {};
    if (fstat(home, &opened) != 0 || lstat(path.c_str(), &named) != 0 ||
        named.st_dev != opened.st_dev || named.st_ino != opened.st_ino ||
        !rename_without_replacing(path, kept)) {
        return std::nullopt;
    }
    bool written = write_kept_file(home, {kKeptMarkName, "", false});
    for (const KeptFile& file : what.files) written = written && write_kept_file(home, file);
    if (!written) remove_home(AT_FDCWD, kept.c_str(), home);
    close(std::exchange(home, kNoDirectory));  // unlocked: a kept home is no longer in use
    if (!written) return std::nullopt;
    // Of this label's kept homes, ours alone count, and go: their names go on with when they
    // were kept, in digits of equal width.
    const std::string prefix = std::string(kKeptPrefix) + what.label + "-";
    std::size_t ours = 0;
    remove_homes(
        path.parent_path(), [&](std::string_view name) { return name.starts_with(prefix); },
        [&](int older) { return kept_by_us(older) && ++ours > kKeptPerLabel; });
    // Said kept only while it stays (kept homes of this label made meanwhile, in another run,
    // may have taken its place among the newest).
    struct stat stays {};
    if (lstat(kept.c_str(), &stays) != 0) return std::nullopt;
    return kept;
}

int remove_abandoned_homes(const fs::path& base) noexcept {
    try {
        // Held by its creator for the life of its case: while it is locked, the case is alive.
        return remove_homes(base, is_home_name,
                            [](int home) { return flock(home, LOCK_EX | LOCK_NB) == 0; });
    } catch (...) {
        return 0;  // no memory to list them: they wait for the next run
    }
}

}  // namespace auto_pick
