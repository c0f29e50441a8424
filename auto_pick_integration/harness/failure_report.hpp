#pragma once

#include <string>
#include <string_view>

#include "case_failure.hpp"

namespace auto_pick {

// A case's failure as GoogleTest is given it.

// `text` as the console and the reports are given it: UTF-8 throughout (a path's bytes that are
// not become U+FFFD, as do U+FFFE and U+FFFF, which XML cannot carry either) and its controls
// escaped as escaped_controls does for a console that is a terminal (`terminal`) or not.
[[nodiscard]] std::string reported_text(std::string_view text, bool terminal);

// Hands a case's failure to GoogleTest for the test now running, at the failure's own source
// line, with the whole message and then `inputs`, as reported_text gives them for the program's
// standard output.
void report_failure(const CaseFailure& failure, std::string_view inputs = {});

}  // namespace auto_pick
