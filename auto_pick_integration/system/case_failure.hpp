#pragma once

#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace auto_pick {

// How a check fails its case: the failure, its message and the line of the case it belongs to.

// Where a check sits in the source: its caller's file and line, when taken as a default
// argument. (SourceLine does the same, but clang before 15 cannot provide it with
// the standard library installed here, and clang-tidy and the fuzz build are clang.)
struct SourceLine {
    const char* file;
    unsigned line;

    [[nodiscard]] static constexpr SourceLine current(const char* file = __builtin_FILE(),
                                                      unsigned line = __builtin_LINE()) noexcept {
        return {file, line};
    }
};

// A failed check: ends the case at once. Carries its message whole, which may hold any byte
// (NUL included) and run to the size of a captured stream, and the source line of the check,
// which the harness reports as the failure's place.
class CaseFailure : public std::exception {
  public:
    explicit CaseFailure(std::string message, SourceLine where = SourceLine::current())
        // Shared, so that copying the exception object cannot throw or copy the text.
        : message_(std::make_shared<std::string>(std::move(message))), where_(where) {}

    // The message up to its first NUL byte; message() has all of it.
    [[nodiscard]] const char* what() const noexcept override { return message_->c_str(); }
    [[nodiscard]] const std::string& message() const noexcept { return *message_; }

    [[nodiscard]] const SourceLine& where() const noexcept { return where_; }
    void relocate(const SourceLine& where) noexcept { where_ = where; }

  private:
    std::shared_ptr<std::string> message_;
    SourceLine where_;
};

// Fails the case with `message`, reported at the caller's line.
[[noreturn]] inline void fail(std::string message, SourceLine where = SourceLine::current()) {
    throw CaseFailure(std::move(message), where);
}

}  // namespace auto_pick
