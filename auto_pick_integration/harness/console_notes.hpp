#pragma once

#include <string>

#include "case_selection.hpp"

// What the console says about a run beside GoogleTest's own lines, never inside a failure
// message: which tool it tests, and what deserves a look though it decides no verdict.

// Before the first case: the tool under test (its absolute path and where that choice came
// from), the launcher it is started through, if any, and the environment settings the run
// ignored.
void announce_run(const IgnoredSettings& ignored);

// The line naming the tool under test, or saying why there is none.
[[nodiscard]] std::string tool_under_test();

// After a case that passed although the tool did not exit by itself (killed by a signal, ended
// by an exception): a note saying so, printed before the case's result line and recorded in
// the report as the case's property "note". The silent cases pass whatever the exit status, so
// a crash there would otherwise go unseen. Call after the
// result printer is in place: end-of-test events reach the listeners in reverse order.
void install_crash_note();
