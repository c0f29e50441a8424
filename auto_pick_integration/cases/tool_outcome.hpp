#pragma once

#include "run_options.hpp"
#include "tool_command.hpp"
#include "tool_run.hpp"

// What a run's outcome means for a case.

// The result of a run that reached its end. A run cut short fails the case with the contract's
// message and what the tool had printed: "tavik plugin-session-start did not finish within N s
// (TAVIK_RUN_TIMEOUT)", "... was stopped by SIGNAME", or the interrupt's own statement.
[[nodiscard]] RunResult finished(RunOutcome outcome);

// Runs the tool with `options` and takes its outcome as above.
[[nodiscard]] RunResult run(const ToolCommand& command, const RunOptions& options);

// The options in this process's environment now; fails the run with "failed to run tavik
// plugin-session-start: VAR=value: <what is wrong>" when they are wrong.
[[nodiscard]] RunOptions run_options_now();

// Runs the tool with run_options_now().
[[nodiscard]] RunResult run(const ToolCommand& command);
