#include "process_environment.hpp"

#include "platform_features.hpp"

#if AUTO_PICK_HAVE_NS_GET_EXECUTABLE_PATH
#include <mach-o/dyld.h>

#include <cstdint>
#include <vector>
#elif AUTO_PICK_HAVE_KERN_PROC_PATHNAME
#include <sys/sysctl.h>
#include <sys/types.h>

#include <array>
#include <vector>
#endif

#include <cerrno>
#include <cstdlib>
#include <system_error>

extern char** environ;

namespace auto_pick {

std::optional<std::string> environment_variable(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

std::error_code set_environment_variable(const char* name,
                                         const std::optional<std::string>& value) {
    // The 1 makes setenv replace an existing value; an empty string stays set, and only nullopt
    // unsets.
    const int rc = value ? setenv(name, value->c_str(), 1) : unsetenv(name);
    return rc == 0 ? std::error_code() : std::error_code(errno, std::generic_category());
}

std::vector<std::string> environment_entries() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        entries.emplace_back(*entry);
    }
    return entries;
}

bool same_variable_name(std::string_view a, std::string_view b) {
    return a == b;
}

std::filesystem::path running_program() {
#if AUTO_PICK_HAVE_NS_GET_EXECUTABLE_PATH
    std::uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);  // only asks for the size
    std::vector<char> path(size + 1, '\0');
    if (_NSGetExecutablePath(path.data(), &size) != 0) return {};
    // May name the program through a link or with "..": the tool sits beside the real file.
    std::error_code error;
    std::filesystem::path self = std::filesystem::canonical(path.data(), error);
    return error ? std::filesystem::path() : self;
#elif AUTO_PICK_HAVE_KERN_PROC_PATHNAME
    std::array<int, 4> name = {CTL_KERN, KERN_PROC, KERN_PROC_PATHNAME, -1};
    std::size_t size = 0;
    if (sysctl(name.data(), name.size(), nullptr, &size, nullptr, 0) != 0) return {};
    std::vector<char> path(size + 1, '\0');
    if (sysctl(name.data(), name.size(), path.data(), &size, nullptr, 0) != 0) return {};
    return std::filesystem::path(path.data());
#else
    std::error_code error;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : self;
#endif
}

}  // namespace auto_pick
