#include "failure_report.hpp"

#include <gtest/gtest.h>

#include <string>

#include "console_text.hpp"

void report_failure(const CaseFailure& failure) {
    const std::string message = escaped_controls(failure.message(), stdout_is_terminal());
    // What ADD_FAILURE_AT does, but with the message alone: that macro puts "Failed" before it.
    GTEST_MESSAGE_AT_(failure.where().file, static_cast<int>(failure.where().line), message.c_str(),
                      testing::TestPartResult::kNonFatalFailure);
}
