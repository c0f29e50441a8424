#pragma once

#include <filesystem>

namespace auto_pick {

// The file of the running program, asked of the system: GetModuleFileNameW on Windows,
// _NSGetExecutablePath on macOS, sysctl KERN_PROC_PATHNAME on FreeBSD, /proc/self/exe
// elsewhere. Empty when the system does not tell.
[[nodiscard]] std::filesystem::path running_program();

}  // namespace auto_pick
