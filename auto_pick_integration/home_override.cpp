/*
 * Points the environment variable kHomeVariable at a case's home and returns an object whose
 * destructor puts the former value back, or unsets the variable if it had none.
 */
#include "home_override.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "case_failure.hpp"

HomeOverride override_home(const std::filesystem::path& home) {
    std::optional<std::string> previous;
    // Copied before setenv, which may invalidate getenv's pointer.
    if (const char* value = std::getenv(kHomeVariable)) previous = value;
    if (setenv(kHomeVariable, home.c_str(), 1) != 0) {
        fail(std::string("cannot set ") + kHomeVariable + ": " + std::strerror(errno));
    }
    return {std::move(previous), std::uncaught_exceptions()};
}

// NOLINTNEXTLINE(bugprone-exception-escape): a failed restore must fail the case that caused it.
HomeOverride::~HomeOverride() noexcept(false) {
    const int rc =
        previous_ ? setenv(kHomeVariable, previous_->c_str(), 1) : unsetenv(kHomeVariable);
    // A higher count means an exception is already unwinding, and a second one leaving here would
    // terminate the program.
    if (rc != 0 && std::uncaught_exceptions() == exceptions_at_start_) {
        fail(std::string("cannot restore ") + kHomeVariable + ": " + std::strerror(errno));
    }
}
