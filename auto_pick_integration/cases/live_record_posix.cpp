#include "live_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "case_failure.hpp"
#include "unique_fd.hpp"

namespace auto_pick {

namespace {

// Creates (if missing) and opens directory `name` inside `dir`, never through a link.
Fd enter_directory(int dir, const std::string& name, const std::filesystem::path& shown) {
    // An existing entry of any kind passes here; the open below then refuses it unless it is a
    // real directory.
    if (mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST) {
        fail("cannot create " + shown.string() + ": " + std::strerror(errno));
    }
    Fd child(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (child.get() < 0) fail("cannot create " + shown.string() + ": " + std::strerror(errno));
    return child;
}

// Replaces the whole content of `name` in `dir`, reporting a failure of open, write or close.
void write_whole_file(int dir, const char* name, const std::filesystem::path& shown,
                      std::string_view content) {
    const int fd = openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) fail("cannot open " + shown.string() + ": " + std::strerror(errno));
    while (!content.empty()) {
        const ssize_t n = write(fd, content.data(), content.size());
        if (n < 0) {
            // Interrupted before anything was written, so the same bytes are tried again.
            if (errno == EINTR) continue;
            // Saved first, because close() may overwrite errno.
            const int error = errno;
            close(fd);
            fail("cannot write " + shown.string() + ": " + std::strerror(error));
        }
        // write() may take fewer bytes than offered: if 120 of 200 are taken, the loop goes on
        // with the remaining 80.
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    // Some file systems report a failed write only at close, so the result counts as part of the
    // write.
    if (close(fd) != 0) fail("cannot close " + shown.string() + ": " + std::strerror(errno));
}

}  // namespace

void seed_live_record(int home_dir, const std::filesystem::path& home, std::string_view tavik_id,
                      std::string_view session_id) {
    const std::filesystem::path shown = home / "tavikery" / tavik_id;
    const Fd tavikery = enter_directory(home_dir, "tavikery", shown.parent_path());
    const Fd dir = enter_directory(tavikery.get(), std::string(tavik_id), shown);

    write_whole_file(dir.get(), "ready", shown / "ready", "");

    const std::string text = live_record_info(tavik_id, session_id, this_process_id());
    write_whole_file(dir.get(), "info.json", shown / "info.json", text);
}

long long this_process_id() noexcept {
    return getpid();
}

}  // namespace auto_pick
