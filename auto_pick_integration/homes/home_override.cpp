#include "home_override.hpp"

#include <exception>
#include <system_error>

#include "case_failure.hpp"
#include "path_text.hpp"
#include "process_environment.hpp"

namespace auto_pick {

HomeOverride override_home(const std::filesystem::path& home) {
    std::optional<std::string> previous = environment_variable(kHomeVariable);
    if (const std::error_code error = set_environment_variable(kHomeVariable, path_text(home))) {
        fail(std::string("cannot set ") + kHomeVariable + ": " + error.message());
    }
    return {std::move(previous), std::uncaught_exceptions()};
}

// NOLINTNEXTLINE(bugprone-exception-escape): a failed restore must fail the case that caused it.
HomeOverride::~HomeOverride() noexcept(false) {
    const std::error_code error = set_environment_variable(kHomeVariable, previous_);
    if (error && std::uncaught_exceptions() == exceptions_at_start_) {
        fail(std::string("cannot restore ") + kHomeVariable + ": " + error.message());
    }
}

}  // namespace auto_pick
