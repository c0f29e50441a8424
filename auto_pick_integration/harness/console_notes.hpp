#pragma once

#include <string>

#include "case_selection.hpp"

namespace auto_pick {

// What the console says about a run beside GoogleTest's own lines, never inside a failure
// message: which tool it tests, and what deserves a look though it decides no verdict.

// Before the first case: the tool under test (its absolute path and where that choice came
// from), the launcher it is started through, if any, and the environment settings the run
// ignored.
void announce_run(const IgnoredSettings& ignored);

// The line naming the tool under test, or saying why there is none.
[[nodiscard]] std::string tool_under_test();

}  // namespace auto_pick
