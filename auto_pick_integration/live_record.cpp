/*
 * Creates the record's directory, then writes its two files in turn, each opened, truncated and
 * written in place. Failures of the file system and of JSON serialization alike go to fail() with
 * a message. Seeding the same record again overwrites both files.
 */
#include "live_record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "case_failure.hpp"

namespace {

// Replaces the whole content of `path`, reporting a failure of open, write or close.
void write_whole_file(const std::filesystem::path& path, std::string_view content) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("cannot open " + path.string() + ": " + std::strerror(errno));
    while (!content.empty()) {
        const ssize_t n = write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // close may overwrite errno, so the write's own error is kept first.
            const int error = errno;
            close(fd);
            fail("cannot write " + path.string() + ": " + std::strerror(error));
        }
        // A write may take only part: if 200 of 300 bytes went out, the loop goes on with the last
        // 100.
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    if (close(fd) != 0) fail("cannot close " + path.string() + ": " + std::strerror(errno));
}

}  // namespace

void seed_live_record(const std::filesystem::path& home, std::string_view tavik_id,
                      std::string_view session_id) {
    const std::filesystem::path dir = home / "tavikery" / tavik_id;
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) fail("cannot create " + dir.string() + ": " + error.message());

    // Empty content skips the write loop, so opening alone creates or empties the file.
    write_whole_file(dir / "ready", "");

    const pid_t self = getpid();
    nlohmann::ordered_json record;
    record["tavik_id"] = tavik_id;
    record["started"] = "2026-05-16 00:00:00 PDT";
    record["mode"] = "listen";
    record["pid"] = self;
    record["session_id"] = session_id;
    record["state"] = "live";
    record["parent_pid"] = self;
    std::string text;
    try {
        // dump throws on a string that is not valid UTF-8, which either id could hold.
        text = record.dump();
    } catch (const nlohmann::json::exception& e) {
        fail(e.what());
    }
    write_whole_file(dir / "info.json", text);
}
