#pragma once

#include <optional>
#include <string>
#include <vector>

// Which cases a run holds the tool to comes from the command line alone: a GoogleTest setting
// left in the environment (a filter, shards, a repeat count) would otherwise run fewer cases, or
// none, and still pass.

// Puts the selection GoogleTest took from the environment back to its defaults and removes the
// sharding variables from this process (GoogleTest reads those while it runs). Returns the
// names of those that were set. Call before InitGoogleTest.
[[nodiscard]] std::vector<std::string> ignore_environment_selection();

// After InitGoogleTest, which takes its own options out of argv: anything left is not an
// option of this program. Returns the exit status to end with: 0 after GoogleTest's help,
// 2 with a usage message for anything else; nothing when the arguments are fine.
[[nodiscard]] std::optional<int> check_arguments(int argc, char** argv);

// After a run: whether it selected no case at all, in which case it says so, naming the filter
// and listing the cases, so that a selection matching nothing cannot pass.
[[nodiscard]] bool selected_no_case();
