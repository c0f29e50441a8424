#include <cerrno>
#include <cstdlib>

#include "process_environment.hpp"

extern char** environ;

namespace auto_pick {

std::optional<std::string> environment_variable(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

std::error_code set_environment_variable(const char* name,
                                         const std::optional<std::string>& value) {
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

}  // namespace auto_pick
