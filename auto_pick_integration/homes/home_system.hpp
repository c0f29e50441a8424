#pragma once

// What a scratch home needs of the system, defined once per platform (home_system_posix.cpp,
// home_system_windows.cpp); scratch_home.cpp builds the homes on these, once for all.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "scratch_home.hpp"

namespace auto_pick {

// A scratch home's name: this prefix, then kHomeRandomBytes from the system's source as
// lower-case hex digits. The sweep of abandoned homes takes only names of this form, each of
// which its creator holds locked while its case runs.
inline constexpr std::string_view kHomePrefix = "auto_pick_integration-locked-";
inline constexpr std::size_t kHomeRandomBytes = 16;
// A failing case's home kept for a look by hand: a name of its own, which the sweep leaves
// alone.
inline constexpr std::string_view kKeptPrefix = "auto_pick_integration-kept-";

// The temporary-files directory as the system names it, not yet checked; when the system cannot
// tell, `error` names the call and why.
[[nodiscard]] std::filesystem::path system_temporary_directory(std::string& error);

// Fills `bytes` (up to 256) from the system's random source; the call that failed and why, or
// empty.
[[nodiscard]] std::string fill_random(std::span<unsigned char> bytes);

// Creates the home `path`, owner-only, and returns it held open as ScratchHome describes;
// kNoDirectory when its name is taken (another is drawn), with `error` set when it cannot be made.
[[nodiscard]] DirectoryHandle create_home(const std::filesystem::path& path, std::string& error);

// Empties the home held at `home` through that handle, removes its name `path`, then lets go of
// it: what stays in it and why, or empty.
[[nodiscard]] std::string release_home(const std::filesystem::path& path,
                                       DirectoryHandle home) noexcept;

// ScratchHome::keep for the home named `path`, held at `home`, which is let go of (set to
// kNoDirectory) once the home is kept or removed.
[[nodiscard]] std::optional<std::filesystem::path> keep_home(const std::filesystem::path& path,
                                                             DirectoryHandle& home,
                                                             const KeptHome& what);

}  // namespace auto_pick
