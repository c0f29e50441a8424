#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tool_run.hpp"

namespace auto_pick {

// Which cases a run holds the tool to comes from the command line alone: a GoogleTest setting
// left in the environment (a filter, shards, a repeat count, brief output) would otherwise run
// fewer cases, or none, and still pass, or end a failed run on a line that reads as a pass.

// The settings a run found in the environment and does without.
struct IgnoredSettings {
    std::vector<std::string> selection;  // names of the selection variables that were set
    bool streaming = false;              // GTEST_STREAM_RESULT_TO was set
    // The sharding variables taken out of this process, as they were: the tool still gets them.
    std::vector<EnvChange> sharding;
};

// Puts the selection GoogleTest took from the environment back to its defaults and removes the
// sharding variables from this process (GoogleTest reads those while it runs). Results are not
// streamed either: the executable is static, where name lookup needs glibc's shared libraries
// at run time, and the reports carry the results. Call before InitGoogleTest.
[[nodiscard]] IgnoredSettings ignore_environment_selection();

// Puts the sharding variables of `ignored` back into this process's environment once GoogleTest,
// which reads them when it starts the run, has made its selection: the tool gets them as the
// caller set them, like every other variable.
void give_back_sharding(const IgnoredSettings& ignored);

// Before InitGoogleTest, which would answer an option it does not know with its whole help:
// whether the command line holds such a --gtest_ option, after naming it in one line.
[[nodiscard]] bool refuse_unknown_options(int argc, char** argv);

// Before InitGoogleTest, which would connect at once: whether the command line asks to stream
// results, after saying that the program does not.
[[nodiscard]] bool refuse_result_streaming(int argc, char** argv);

// After InitGoogleTest, which takes its own options out of argv: anything left is not an
// option of this program (help is answered before). Returns the exit status to end with, 2,
// after a usage message; nothing when the arguments are fine.
[[nodiscard]] std::optional<int> check_arguments(int argc, char** argv);

// After InitGoogleTest: whether the command line asks for a repeat count other than 1, after
// saying that the program does not repeat. GoogleTest's summary and report show only the last
// round, which would show a pass for a run whose earlier round failed, and none runs no case.
[[nodiscard]] bool refuse_repeats();

// After a run in brief mode (--gtest_brief=1), where GoogleTest's summary names only what
// passed: closes a failed run with the count of its failed cases, so that its last line is
// never a pass.
void close_brief_failure();

// After a run: whether it selected no case at all, in which case it says so, naming the filter
// and listing the cases, so that a selection matching nothing cannot pass.
[[nodiscard]] bool selected_no_case();

}  // namespace auto_pick
