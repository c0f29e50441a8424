#pragma once

// The built program run as a user runs it, against a tool of the test's choosing: the fixture
// of the suites that observe it from outside.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scratch_home.hpp"
#include "tool_command.hpp"
#include "tool_outcome.hpp"
#include "tool_run.hpp"

namespace test_support {

struct ProgramRun {
    ExitStatus status;
    std::string output;  // standard output then standard error, as the program wrote them
};

// The program's output as it wrote it. On Windows its standard streams are in text mode, which
// puts a carriage return before every line feed; taking exactly that one away leaves the tool's
// own carriage returns, which the messages show, in place.
inline std::string as_written(std::string output) {
#ifdef _WIN32
    std::string written;
    written.reserve(output.size());
    for (std::size_t i = 0; i < output.size(); ++i) {
        if (output[i] == '\r' && i + 1 < output.size() && output[i + 1] == '\n') continue;
        written += output[i];
    }
    return written;
#else
    return output;
#endif
}

// Each test has a scratch folder of its own, with the program's temporary-files directory in
// it, which no case may leave anything in, passed or failed.
class BuiltProgramTest : public testing::Test {
  protected:
    BuiltProgramTest() { std::filesystem::create_directory(tmpdir_); }

    void TearDown() override {
        EXPECT_TRUE(std::filesystem::is_empty(tmpdir_))
            << "left in TMPDIR: " << std::filesystem::directory_iterator(tmpdir_)->path();
    }

    // Runs `program` (the built one unless named) for the cases `filter` selects, with `tavik`
    // in TAVIK_BIN (unset without one), the scratch TMPDIR, and neither a launcher nor the
    // build's choice of tool from the caller's environment; then `env` in order. On POSIX under
    // a time limit; Windows has no `timeout` to hand, and a program that hangs there is ended by
    // the test runner's own limit. Through launch_prefix_ when set.
    ProgramRun run_built(const std::string& filter,
                         const std::optional<std::filesystem::path>& tavik,
                         const std::vector<EnvChange>& env,
                         const std::vector<std::string>& arguments = {},
                         const std::filesystem::path& program = AUTO_PICK_INTEGRATION) {
        std::vector<std::string> argv;
#ifndef _WIN32
        argv = {"/usr/bin/timeout", "-k", "5", "60"};
#endif
        argv.insert(argv.end(), launch_prefix_.begin(), launch_prefix_.end());
        argv.push_back(program.string());
        argv.push_back("--gtest_filter=auto_pick_integration." + filter);
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        ToolCommand command;
        command.executable = argv.front();
        command.arguments.assign(argv.begin() + 1, argv.end());
        command.environment = {{"TMPDIR", tmpdir_.string()},
#ifdef _WIN32
                               {"TMP", tmpdir_.string()},
                               {"TEMP", tmpdir_.string()},
#endif
                               {"TAVIK_BIN", tavik ? std::optional(tavik->string()) : std::nullopt},
                               {"AUTO_PICK_BUILD_TAVIK", std::nullopt},
                               {"TAVIK_RUNNER", std::nullopt}};
        command.environment.insert(command.environment.end(), env.begin(), env.end());
        const RunResult result = run(std::move(command));
        return {result.status,
                as_written(std::string(result.out.view()) + std::string(result.err.view()))};
    }

    ScratchHome work_ = make_scratch_home();
    std::filesystem::path tmpdir_ = work_.path() / "tmp";
    // Runs the program through this command line, e.g. a shell that sets limits first.
    std::vector<std::string> launch_prefix_;
};

}  // namespace test_support
