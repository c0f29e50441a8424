#pragma once

#include <stdexcept>
#include <string>

// A failed check: ends the case at once; the harness reports what() verbatim.
class CaseFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] inline void fail(const std::string& message) {
    throw CaseFailure(message);
}
