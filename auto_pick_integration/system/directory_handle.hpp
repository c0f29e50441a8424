#pragma once

namespace auto_pick {

// An open directory, as the system names one: a descriptor on POSIX, a HANDLE on Windows.
#ifdef _WIN32
using DirectoryHandle = void*;
inline constexpr DirectoryHandle kNoDirectory = nullptr;
#else
using DirectoryHandle = int;
inline constexpr DirectoryHandle kNoDirectory = -1;
#endif

}  // namespace auto_pick
