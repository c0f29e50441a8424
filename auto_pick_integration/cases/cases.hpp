#pragma once

#include "case_failure.hpp"

// The four cases. Each takes the environment lock, a scratch home and the home override, runs
// `tavik plugin-session-start` once and fails with a CaseFailure at its first broken check.

void coexists_with_orbitane_reorientation_on_clear();
void emits_auto_pick_on_clean_startup();
void rejects_silently_when_handoff_child();
void rejects_veyra_wrapper_agent_type();

// Where a case's function is defined, which the harness reports as the test's own place.
[[nodiscard]] SourceLine case_source(void (*body)()) noexcept;
