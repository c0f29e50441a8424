#pragma once

namespace auto_pick {

// Registers the cases with GoogleTest, in the cases' order, under the suite
// "auto_pick_integration", each placed at its body's definition. A CaseFailure (or any other
// exception) leaving a case body becomes a test failure whose text is the exception's whole
// message, at the failed check's line. What each case gave the tool goes into the report as the
// test's properties.
void register_cases();

}  // namespace auto_pick
