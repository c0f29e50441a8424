// The stand-in's registry reader on arbitrary registries: records with or without a ready
// marker, any info.json bytes, entries that are files, directories or symbolic links to a live
// record outside the home. It must never crash, never pick a record through a link, and only
// ever name a record directory the listing holds.

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "instance_registry.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSession = "s";

// A live record outside every home, which links may point at.
const fs::path& bait() {
    static const fs::path path = [] {
        std::string dir = (fs::temp_directory_path() / "fuzz-bait-XXXXXX").string();
        if (mkdtemp(dir.data()) == nullptr) std::abort();
        std::ofstream(fs::path(dir) / "ready").flush();
        std::ofstream(fs::path(dir) / "info.json")
            << R"({"pid":)" << getpid() << R"(,"session_id":"s","state":"live"})";
        return fs::path(dir);
    }();
    return path;
}

class Reader {
  public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ == size_; }
    std::uint8_t byte() { return empty() ? 0 : data_[at_++]; }
    std::string bytes(std::size_t n) {
        n = std::min(n, size_ - at_);
        std::string s(reinterpret_cast<const char*>(data_ + at_), n);
        at_ += n;
        return s;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string dir = (fs::temp_directory_path() / "fuzz-registry-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    const fs::path home = dir;
    const fs::path registry = home / "tavikery";
    fs::create_directories(registry);

    // Records that may be found live: real directories with their own ready and info.json.
    std::set<std::string> may_be_live;
    Reader in(data, size);
    for (int index = 0; !in.empty() && index < 8; ++index) {
        const std::uint8_t flags = in.byte();
        const std::string name = "r" + std::to_string(index);
        const fs::path entry = registry / name;
        std::error_code ignored;
        if ((flags & 0x03) == 1) {  // a plain file where a record should be
            std::ofstream(entry) << in.bytes(in.byte());
            continue;
        }
        if ((flags & 0x03) == 2) {  // a link to a live record elsewhere
            fs::create_directory_symlink(bait(), entry, ignored);
            continue;
        }
        fs::create_directory(entry);
        if ((flags & 0x04) != 0) {
            std::ofstream(entry / "ready").flush();
        } else if ((flags & 0x08) != 0) {
            fs::create_symlink(bait() / "ready", entry / "ready", ignored);
        }
        if ((flags & 0x10) != 0) {
            fs::create_symlink(bait() / "info.json", entry / "info.json", ignored);
        } else if ((flags & 0x20) != 0) {
            fs::create_directory(entry / "info.json", ignored);
        } else if ((flags & 0x40) != 0) {
            mkfifo((entry / "info.json").c_str(), 0600);
        } else {
            std::ofstream(entry / "info.json") << in.bytes(in.byte());
            if ((flags & 0x04) != 0) may_be_live.insert(name);
        }
    }

    const RegistryScan scan = find_live_instance(home, kSession);
    if (scan.live && may_be_live.count(scan.live->id) == 0) std::abort();
    for (const std::string& warning : scan.warnings) {
        if (warning.find("auto-pick") != std::string::npos) std::abort();
        if (warning.find('\n') != std::string::npos) std::abort();
    }
    fs::remove_all(home);
    return 0;
}
