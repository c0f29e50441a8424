#pragma once

#include <exception>
#include <memory>
#include <source_location>
#include <string>
#include <utility>

// A failed check: ends the case at once. Carries its message whole, which may hold any byte
// (NUL included) and run to the size of a captured stream, and the source line of the check,
// which the harness reports as the failure's place.
class CaseFailure : public std::exception {
  public:
    explicit CaseFailure(std::string message,
                         std::source_location where = std::source_location::current())
        // Shared, so that copying the exception object cannot throw or copy the text.
        : message_(std::make_shared<std::string>(std::move(message))), where_(where) {}

    // The message up to its first NUL byte; message() has all of it.
    [[nodiscard]] const char* what() const noexcept override { return message_->c_str(); }
    [[nodiscard]] const std::string& message() const noexcept { return *message_; }
    // Hands the text over without copying it; the failure keeps an empty message.
    [[nodiscard]] std::string take_message() noexcept { return std::exchange(*message_, {}); }

    [[nodiscard]] const std::source_location& where() const noexcept { return where_; }
    void relocate(const std::source_location& where) noexcept { where_ = where; }

  private:
    std::shared_ptr<std::string> message_;
    std::source_location where_;
};

// Fails the case with `message`, reported at the caller's line.
[[noreturn]] inline void fail(std::string message,
                              std::source_location where = std::source_location::current()) {
    throw CaseFailure(std::move(message), where);
}
