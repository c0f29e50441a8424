#pragma once

#include <span>
#include <string_view>

#include "case_failure.hpp"
#include "run_settings.hpp"

namespace auto_pick {

// One case of the program: its name, its body and where the body is defined, which the harness
// reports as the test's own place. A body takes the environment lock, a scratch home and the
// home override, runs `tavik plugin-session-start` once and fails with a CaseFailure at its
// first broken check.
struct Case {
    std::string_view name;
    void (*body)();
    SourceLine where;
};

// Every case, sorted by name in byte order.
[[nodiscard]] std::span<const Case> all_cases() noexcept;

// The case called `name`; nullptr when there is none.
[[nodiscard]] const Case* find_case(std::string_view name) noexcept;

// The options of every case's run, which the program reads once, before any case runs. Without
// them (as when the project's own tests run a case directly) each run reads the environment.
void set_case_run_options(RunOptions options);

}  // namespace auto_pick
