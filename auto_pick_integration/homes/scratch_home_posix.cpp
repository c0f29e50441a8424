#include "scratch_home.hpp"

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
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "case_failure.hpp"
#include "console_text.hpp"
#include "home_name.hpp"
#include "tree_removal.hpp"
#include "unique_fd.hpp"

namespace auto_pick {

namespace {

namespace fs = std::filesystem;

// A home is created under this mark and renamed once locked, so that a home under its final
// name is always either locked by its creator or abandoned. Its creator locks it under this mark
// first thing, so one found unlocked under it is abandoned too (its creator died before the
// rename) or about to be given up for another name (see ScratchHome::ScratchHome).
constexpr std::string_view kUnlockedMark = ".new";
// A failing case's home kept for a look by hand: a name of its own, which the sweep leaves
// alone.
constexpr std::string_view kKeptPrefix = "auto_pick_integration-kept-";

// Fills `bytes` from the system's random source: getrandom where it exists, else getentropy
// (POSIX 2024; macOS and the BSDs), which hands out up to 256 bytes at a time.
void fill_random(std::span<unsigned char> bytes) {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
#if AUTO_PICK_HAVE_GETRANDOM
        const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        const char* const call = "getrandom";
#else
        const std::size_t wanted = std::min<std::size_t>(bytes.size() - filled, 256);
        const ssize_t n =
            getentropy(bytes.data() + filled, wanted) == 0 ? static_cast<ssize_t>(wanted) : -1;
        const char* const call = "getentropy";
#endif
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(std::string("cannot name a scratch home: ") + call + ": " + std::strerror(errno));
        }
        filled += static_cast<std::size_t>(n);
    }
}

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
int open_own_directory(int dir, const char* name) {
    const int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_uid != geteuid())) {
        close(fd);
        return -1;
    }
    return fd;
}

// Removes the home `name` in `base`, open and locked (or abandoned) at `home`: its tree through
// that descriptor, then its name, never followed: what stands there goes only if it can go at
// once (a link or file put in its place, an empty directory), so a home moved away is emptied
// where it is now and stays there, and a mount there stays.
void remove_home(int base, const char* name, int home, std::string* left = nullptr) noexcept {
    empty_directory_tree(home, left);
    if (unlinkat(base, name, AT_REMOVEDIR) != 0 && errno == ENOTDIR) unlinkat(base, name, 0);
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

}  // namespace

fs::path temporary_files_directory() {
    // The variables the C++ library consults, in its order; an empty one is no directory at
    // all and counts as unset, as other programs treat it.
    fs::path base = "/tmp";
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        const char* configured = std::getenv(name);
        if (configured != nullptr && *configured != '\0') {
            base = configured;
            break;
        }
    }
    std::error_code error;
    if (base.is_relative()) base = fs::absolute(base, error);
    if (!error) {
        const fs::file_status status = fs::status(base, error);
        if (!error && !fs::is_directory(status)) {
            error = std::make_error_code(std::errc::not_a_directory);
        }
    }
    if (error) {
        fail("cannot find the temporary-files directory: " + base.string() + ": " +
             error.message());
    }
    return base.lexically_normal();
}

ScratchHome make_scratch_home() {
    return ScratchHome(temporary_files_directory());
}

ScratchHome::ScratchHome(const fs::path& base) {
    static std::once_flag swept;
    std::call_once(swept, [&] { remove_abandoned_homes(base); });
    while (true) {
        std::array<unsigned char, kHomeRandomBytes> random{};
        fill_random(random);
        const std::string name = home_name(random);
        const fs::path staged = base / (name + std::string(kUnlockedMark));
        path_ = base / name;  // what failures name: the staged name is ours alone
        if (mkdir(staged.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            fail("cannot create scratch home " + path_.string() + ": " + std::strerror(errno));
        }
        directory_ = open(staged.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (directory_ >= 0 && flock(directory_, LOCK_EX | LOCK_NB) == 0) {
            // The umask may have taken bits away, never added any; make it exactly owner-only.
            fchmod(directory_, 0700);
            if (rename_without_replacing(staged, path_)) return;
        }
        const int error = errno;
        if (directory_ >= 0) close(directory_);
        directory_ = kNoDirectory;
        // Locked by someone else: a sweep that found it unlocked and removes it. Else ours and
        // empty, if still there, and it goes: rmdir removes nothing else.
        if (error != EWOULDBLOCK) rmdir(staged.c_str());
        // Gone or locked (a sweep took it before we could hold it), or the name is taken.
        if (error != ENOENT && error != EWOULDBLOCK && error != EEXIST) {
            fail("cannot create scratch home " + path_.string() + ": " + std::strerror(error));
        }
    }
}

namespace {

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

// Removes the kept homes of this program's in `base` whose names start with `prefix` (one
// label's), all but the kKeptPerLabel newest: their names go on with when they were kept, in
// digits of equal width. Nothing else with such a name is counted or removed.
void remove_older_kept_homes(const fs::path& base, const std::string& prefix) {
    const int dir = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    const int listing = fcntl(dir, F_DUPFD_CLOEXEC, 0);
    DIR* stream = listing < 0 ? nullptr : fdopendir(listing);
    std::vector<std::string> names;
    while (stream != nullptr) {
        const dirent* entry = readdir(stream);
        if (entry == nullptr) break;
        if (std::string_view(entry->d_name).starts_with(prefix)) names.emplace_back(entry->d_name);
    }
    if (stream != nullptr) closedir(stream);
    std::ranges::sort(names, std::greater<>());
    std::size_t ours = 0;
    for (const std::string& name : names) {
        const int home = open_own_directory(dir, name.c_str());
        if (home < 0) continue;
        if (kept_by_us(home) && ++ours > kKeptPerLabel) remove_home(dir, name.c_str(), home);
        close(home);
    }
    close(dir);
}

// When a home is kept, as a name's part that sorts as time does: nanoseconds since the epoch, in
// 20 digits.
std::string kept_at() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::array<char, 24> digits{};
    (void)std::snprintf(digits.data(), digits.size(), "%020lld",
                        static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    return digits.data();
}

}  // namespace

fs::path ScratchHome::kept_path(std::string_view label) const {
    return path_.parent_path() / (std::string(kKeptPrefix) + std::string(label) + "-" + kept_at() +
                                  "-" + path_.filename().string().substr(kHomePrefix.size()));
}

std::optional<fs::path> ScratchHome::keep(const KeptHome& what) noexcept {
    if (directory_ < 0) return std::nullopt;
    try {
        const std::string prefix = std::string(kKeptPrefix) + what.label + "-";
        const fs::path& kept = what.path;
        // Only while the home's name still leads to the home itself.
        struct stat opened {};
        struct stat named {};
        if (fstat(directory_, &opened) != 0 || lstat(path_.c_str(), &named) != 0 ||
            named.st_dev != opened.st_dev || named.st_ino != opened.st_ino ||
            !rename_without_replacing(path_, kept)) {
            return std::nullopt;
        }
        bool written = write_kept_file(directory_, {kKeptMarkName, "", false});
        for (const KeptFile& file : what.files)
            written = written && write_kept_file(directory_, file);
        if (!written) remove_home(AT_FDCWD, kept.c_str(), directory_);
        close(directory_);  // unlocked: a kept home is no longer in use
        directory_ = kNoDirectory;
        if (!written) return std::nullopt;
        remove_older_kept_homes(path_.parent_path(), prefix);
        // Said kept only while it stays (kept homes of this label made meanwhile, in another
        // run, may have taken its place among the newest).
        struct stat stays {};
        if (lstat(kept.c_str(), &stays) != 0) return std::nullopt;
        return kept;
    } catch (...) {
        return std::nullopt;  // no memory to keep it: removed as usual
    }
}

ScratchHome::~ScratchHome() {
    (void)remove();
}

std::optional<std::string> ScratchHome::remove() noexcept {
    if (directory_ < 0) return std::nullopt;
    std::optional<std::string> note;
    std::string left;
    // By its full name (absolute): no descriptor of the base is needed, so under a descriptor
    // limit reached by now an empty home still goes. What the tree walk cannot open stays,
    // unlocked once we close it, for the next run's sweep.
    remove_home(AT_FDCWD, path_.c_str(), directory_, &left);
    // Its outcome stays as it is; whoever runs the program learns what is left, and why.
    struct stat made {};
    struct stat named {};
    const bool exists = fstat(directory_, &made) == 0 && made.st_nlink > 0;
    const char* why = nullptr;
    if (lstat(path_.c_str(), &named) == 0) {
        const bool same = made.st_dev == named.st_dev && made.st_ino == named.st_ino;
        why = !left.empty() ? left.c_str()
              : same        ? "it cannot be removed"
                            : "its name leads to another directory (mounted over it?)";
    } else if (exists) {
        why = "its tool moved it elsewhere; it is emptied and left there";
    }
    if (why != nullptr) {
        try {
            note = "scratch home " + path_.string() + " is left behind: " + why;
            // The names inside are the tool's own choice.
            std::printf("auto_pick_integration: note: %s\n",
                        escaped_controls(*note, stdout_is_terminal()).c_str());
            (void)std::fflush(stdout);
        } catch (...) {
            note.reset();  // without memory for the note, the home is left unannounced
        }
    }
    close(directory_);  // gives up the lock only now that the home is gone
    directory_ = kNoDirectory;
    return note;
}

int remove_abandoned_homes(const fs::path& base) noexcept {
    DIR* stream = opendir(base.c_str());
    if (stream == nullptr) return 0;
    const int dir = dirfd(stream);
    int removed = 0;
    while (const dirent* entry = readdir(stream)) {
        if (!is_home_name(entry->d_name)) continue;
        const Fd home(open_own_directory(dir, entry->d_name));
        // A home is made inside its base: a mount at its name is another tree. Held by its
        // creator for the life of its case: while it is locked, the case is alive.
        if (home.open() && same_mount(home.get(), dir) &&
            flock(home.get(), LOCK_EX | LOCK_NB) == 0) {
            remove_home(dir, entry->d_name, home.get());
            ++removed;
        }
    }
    closedir(stream);
    return removed;
}

}  // namespace auto_pick
