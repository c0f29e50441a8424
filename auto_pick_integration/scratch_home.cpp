/*
 * Gives each case a directory of its own and takes it away afterwards. Creation draws a random
 * name and lets mkdir decide whether it is free, drawing again on a clash. Teardown empties the
 * tree depth first through descriptors, then removes the directory itself by path. Creation errors
 * fail the case, while teardown errors are swallowed.
 */
#include "scratch_home.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "case_failure.hpp"

namespace {

// Returns 32 hex digits for 16 random bytes, the high half of each byte first: 0xA7 becomes "a7".
std::string random_suffix() {
    std::array<unsigned char, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // getrandom may be interrupted or return fewer bytes than asked, so the loop requests the
        // rest from `filled` on.
        const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(std::string("cannot name a scratch home: getrandom: ") + std::strerror(errno));
        }
        filled += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string suffix;
    for (const unsigned char b : bytes) {
        suffix += kHex[b >> 4];
        suffix += kHex[b & 0xF];
    }
    return suffix;
}

// Empties the directory open at `dir` (and closes it). Works through descriptors with
// O_NOFOLLOW, so a symbolic link inside the tree is unlinked, never followed, even if the
// tree changes underneath.
void empty_directory(int dir) noexcept {
    // On success the stream owns `dir`, and closedir closes it; without a stream it must be closed
    // by hand.
    DIR* stream = fdopendir(dir);
    if (stream == nullptr) {
        close(dir);
        return;
    }
    while (const dirent* entry = readdir(stream)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        // Plain unlinkat fails on a directory, so whatever survives it is tried as one: opened,
        // emptied, then removed through its parent.
        if (unlinkat(dir, name, 0) == 0) continue;
        const int child = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) continue;
        empty_directory(child);
        unlinkat(dir, name, AT_REMOVEDIR);
    }
    closedir(stream);
}

}  // namespace

ScratchHome make_scratch_home() {
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) fail("cannot find the temporary-files directory: " + error.message());
    while (true) {
        std::filesystem::path path = base / ("auto_pick_integration-" + random_suffix());
        // mkdir both tests and claims the name in one step, so no other process can take it in
        // between.
        if (mkdir(path.c_str(), 0700) == 0) {
            // The umask may have taken bits away, never added any; make it exactly owner-only.
            chmod(path.c_str(), 0700);
            return ScratchHome(std::move(path));
        }
        if (errno != EEXIST) {
            fail("cannot create scratch home " + path.string() + ": " + std::strerror(errno));
        }
    }
}

ScratchHome::~ScratchHome() {
    const int dir = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir >= 0) empty_directory(dir);
    rmdir(path_.c_str());
}
