#include "home_override.hpp"

#include "case_failure.hpp"
#include "path_text.hpp"
#include "process_environment.hpp"

namespace auto_pick {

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
