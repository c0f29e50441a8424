#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "interruption.hpp"

namespace auto_pick {

// Scratch homes: a fresh, owner-only directory for each case, removed on every way out, or kept
// for a look by hand.

// An open directory, as the system names one: a descriptor on POSIX, a HANDLE on Windows.
#ifdef _WIN32
using DirectoryHandle = void*;
inline constexpr DirectoryHandle kNoDirectory = nullptr;
#else
using DirectoryHandle = int;
inline constexpr DirectoryHandle kNoDirectory = -1;
#endif

// A file left in a kept home.
struct KeptFile {
    std::string name;  // a plain file name inside the home
    std::string content;
    bool executable = true;
};

// What a kept home holds, and the label its name carries (its case's name).
struct KeptHome {
    std::string label;           // lower-case letters, digits and underscores
    std::filesystem::path path;  // where it is kept: kept_path(label)
    std::vector<KeptFile> files;
};
// The file each kept home holds, which, with its owner, tells it from a directory that only has
// a kept home's name.
inline constexpr const char* kKeptMarkName = ".auto_pick_integration-kept";
inline constexpr std::size_t kKeptPerLabel = 3;

// A fresh, empty, owner-only directory with an unguessable name inside the temporary-files
// directory; owned by one case and removed with its whole tree when released. The directory
// stays open for the case's life, which tells a later run of the program that the home's
// creator is alive (on POSIX it is locked with flock; on Windows it is open without delete
// sharing, which also keeps its path from being renamed or replaced), and lets the case write
// into it without going through a path that someone may have swapped.
class ScratchHome {
  public:
    ScratchHome(const ScratchHome&) = delete;
    ScratchHome& operator=(const ScratchHome&) = delete;
    // Removal failures are ignored: they must not change the case's outcome.
    ~ScratchHome();

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
    // The home directory itself, whatever its path names by now.
    [[nodiscard]] DirectoryHandle directory() const noexcept { return directory_; }

    // Where the home would be kept for `label`, now: a name the sweep of abandoned homes does not
    // take, which sorts as time does.
    [[nodiscard]] std::filesystem::path kept_path(std::string_view label) const;

    // Keeps the home instead of removing it: renamed to `what`'s path while its name still leads
    // to the home itself, with its mark and its files written into it; of the kept homes of one
    // label that this program made (the user's own, with the mark), the kKeptPerLabel newest
    // stay, and older ones go. Where it lies now; nothing when it could not be kept (it is
    // removed as usual, or at once when its files could not be written). On POSIX only; on
    // Windows every home is removed.
    std::optional<std::filesystem::path> keep(const KeptHome& what) noexcept;

    // Removes the home now, as its release would, unless it has been dealt with. When something
    // stays, a note of what and why, for the case to tell.
    std::optional<std::string> remove() noexcept;

  private:
    friend ScratchHome make_scratch_home();
    explicit ScratchHome(const std::filesystem::path& base);

    // Declared first: an interrupt waits until the home is gone again.
    InterruptDeferral defer_interrupts_;
    std::filesystem::path path_;
    DirectoryHandle directory_ = kNoDirectory;
};

// Fails the case with the underlying error when no directory can be made. The directory lies
// in TMPDIR (or TMP, TEMP, TEMPDIR), made absolute; where all are unset or empty, in /tmp. On
// Windows it lies in the user's temporary-files directory, as GetTempPathW names it.
[[nodiscard]] ScratchHome make_scratch_home();

// The temporary-files directory as an absolute path; fails the case naming the path when it
// is not a directory.
[[nodiscard]] std::filesystem::path temporary_files_directory();

// Removes the homes that runs of the program killed outright left in the temporary-files
// directory, once, before the cases (see remove_abandoned_homes); nothing when there is no such
// directory, which each case then reports.
void sweep_abandoned_homes() noexcept;

#ifndef _WIN32
// Removes the scratch homes in `base` whose creator is provably gone: named like a scratch
// home, a directory owned by this user, and not locked. A live home of another run is locked
// and stays. Returns how many were removed. POSIX only: on Windows a home is left behind only
// when the program itself is killed outright, and no later run removes it.
int remove_abandoned_homes(const std::filesystem::path& base) noexcept;
#endif

// The tool's home: the one variable of its own environment that the program changes, for the
// length of a case.
inline constexpr const char* kHomeVariable = "ZQT_HOME";

// Points ZQT_HOME at a case's scratch home and puts the earlier value (or its absence) back
// when released.
class HomeOverride {
  public:
    HomeOverride(const HomeOverride&) = delete;
    HomeOverride& operator=(const HomeOverride&) = delete;
    ~HomeOverride() { (void)restore(); }

    // Puts the earlier state back, once: the error that kept it from being restored, if any.
    std::error_code restore();

  private:
    friend HomeOverride override_home(const std::filesystem::path& home);
    explicit HomeOverride(std::optional<std::string> previous) : previous_(std::move(previous)) {}

    std::optional<std::string> previous_;
    bool restored_ = false;
};

// Fails the case, naming the variable, when it cannot be set.
[[nodiscard]] HomeOverride override_home(const std::filesystem::path& home);

}  // namespace auto_pick
