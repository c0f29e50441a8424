#include "scratch_home.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <utility>

#include "case_failure.hpp"
#include "home_system.hpp"
#include "path_text.hpp"
#include "process_environment.hpp"

namespace auto_pick {

namespace {

namespace fs = std::filesystem;

// The name for `random`, the bytes drawn from the system's source.
std::string home_name(std::span<const unsigned char> random) {
    constexpr std::string_view kHex = "0123456789abcdef";
    std::string name(kHomePrefix);
    for (const unsigned char b : random) {
        name += kHex[b >> 4];
        name += kHex[b & 0xF];
    }
    return name;
}

// The temporary-files directory, checked; or, in `why`, what is wrong with it.
fs::path checked_temporary_directory(std::string& why) {
    fs::path base = system_temporary_directory(why);
    if (!why.empty()) return base;
    std::error_code error;
    if (base.is_relative()) base = fs::absolute(base, error);
    if (!error) {
        const fs::file_status status = fs::status(base, error);
        if (!error && !fs::is_directory(status)) {
            error = std::make_error_code(std::errc::not_a_directory);
        }
    }
    if (error) why = path_text(base) + ": " + error.message();
    return base.lexically_normal();
}

}  // namespace

fs::path temporary_files_directory() {
    std::string why;
    fs::path base = checked_temporary_directory(why);
    if (!why.empty()) fail("cannot find the temporary-files directory: " + why);
    return base;
}

void sweep_abandoned_homes() noexcept {
#ifndef _WIN32
    try {
        std::string why;
        const fs::path base = checked_temporary_directory(why);
        if (why.empty()) remove_abandoned_homes(base);
    } catch (...) {  // NOLINT(bugprone-empty-catch): without memory, the next run sweeps
    }
#endif
}

ScratchHome make_scratch_home() {
    return ScratchHome(temporary_files_directory());
}

ScratchHome::ScratchHome(const fs::path& base) {
    std::string error;
    while (directory_ == kNoDirectory) {
        std::array<unsigned char, kHomeRandomBytes> random{};
        error = fill_random(random);
        if (!error.empty()) fail("cannot name a scratch home: " + error);
        path_ = base / home_name(random);
        directory_ = create_home(path_, error);
        if (!error.empty()) fail("cannot create scratch home " + path_text(path_) + ": " + error);
    }
}

ScratchHome::~ScratchHome() {
    (void)remove();
}

fs::path ScratchHome::kept_path(std::string_view label) const {
    // When it is kept, as a part that sorts as time does: nanoseconds since the epoch, in 20
    // digits.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    std::array<char, 24> kept_at{};
    (void)std::snprintf(
        kept_at.data(), kept_at.size(), "%020lld",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
    return path_.parent_path() /
           (std::string(kKeptPrefix) + std::string(label) + "-" + kept_at.data() + "-" +
            path_.filename().string().substr(kHomePrefix.size()));
}

std::optional<fs::path> ScratchHome::keep(const KeptHome& what) noexcept {
    if (directory_ == kNoDirectory) return std::nullopt;
    try {
        return keep_home(path_, directory_, what);
    } catch (...) {
        return std::nullopt;  // no memory to keep it: removed as usual
    }
}

std::optional<std::string> ScratchHome::remove() noexcept {
    if (directory_ == kNoDirectory) return std::nullopt;
    // Its outcome stays as it is; whoever runs the program learns what is left, and why.
    const std::string left = release_home(path_, std::exchange(directory_, kNoDirectory));
    if (left.empty()) return std::nullopt;
    try {
        return "scratch home " + path_text(path_) + " is left behind: " + left;
    } catch (...) {
        return std::nullopt;  // without memory for the note, the home is left unannounced
    }
}

HomeOverride override_home(const std::filesystem::path& home) {
    std::optional<std::string> previous = environment_variable(kHomeVariable);
    if (const std::error_code error = set_environment_variable(kHomeVariable, path_text(home))) {
        fail(std::string("cannot set ") + kHomeVariable + ": " + error.message());
    }
    return HomeOverride(std::move(previous));
}

std::error_code HomeOverride::restore() {
    if (restored_) return {};
    restored_ = true;
    return set_environment_variable(kHomeVariable, previous_);
}

}  // namespace auto_pick
