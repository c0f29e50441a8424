#include "running_program.hpp"

#include "platform_features.hpp"

#if AUTO_PICK_HAVE_NS_GET_EXECUTABLE_PATH
#include <mach-o/dyld.h>

#include <cstdint>
#include <vector>
#elif AUTO_PICK_HAVE_KERN_PROC_PATHNAME
#include <sys/sysctl.h>
#include <sys/types.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>
#endif

#include <string>
#include <system_error>

#include "case_failure.hpp"

namespace auto_pick {

std::filesystem::path running_program() {
#if AUTO_PICK_HAVE_NS_GET_EXECUTABLE_PATH
    std::uint32_t size = 0;
    // With no buffer the call fails by design and stores the needed size, so its result is ignored
    // here.
    _NSGetExecutablePath(nullptr, &size);  // only asks for the size
    std::vector<char> path(size + 1, '\0');
    if (_NSGetExecutablePath(path.data(), &size) != 0) {
        fail("cannot find the running program: _NSGetExecutablePath failed");
    }
    // May name the program through a link or with "..": the tool sits beside the real file.
    std::error_code error;
    std::filesystem::path self = std::filesystem::canonical(path.data(), error);
    if (error)
        fail("cannot find the running program: " + std::string(path.data()) + ": " +
             error.message());
    return self;
#elif AUTO_PICK_HAVE_KERN_PROC_PATHNAME
    // The -1 stands for the calling process; the first sysctl call has no buffer and only learns
    // the length.
    std::array<int, 4> name = {CTL_KERN, KERN_PROC, KERN_PROC_PATHNAME, -1};
    std::size_t size = 0;
    if (sysctl(name.data(), name.size(), nullptr, &size, nullptr, 0) != 0) {
        fail(std::string("cannot find the running program: sysctl: ") + std::strerror(errno));
    }
    // The spare zeroed byte keeps the path terminated.
    std::vector<char> path(size + 1, '\0');
    if (sysctl(name.data(), name.size(), path.data(), &size, nullptr, 0) != 0) {
        fail(std::string("cannot find the running program: sysctl: ") + std::strerror(errno));
    }
    return std::filesystem::path(path.data());
#else
    std::error_code error;
    // The kernel's link names the file itself, not a link used to start it, so one read is enough.
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) fail("cannot find the running program: /proc/self/exe: " + error.message());
    return self;
#endif
}

}  // namespace auto_pick
