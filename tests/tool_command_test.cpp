#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "case_failure.hpp"
#include "scratch_home.hpp"
#include "test_support.hpp"
#include "tool_command.hpp"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;

TEST(ChildEnvironmentTest, AppliesChangesInOrderLastEntryWins) {
    const char* base[] = {"KEEP=1", "DROP=2", "OVER=old", "OVERLAP=x", nullptr};
    const std::vector<EnvChange> changes = {
        {"DROP", std::nullopt}, {"ABSENT", std::nullopt}, {"OVER", "first"}, {"NEW", "a"},
        {"OVER", "second"},     {"NEW", std::nullopt},    {"LATE", "b=c"},
    };
    EXPECT_THAT(child_environment(base, changes),
                ElementsAre("KEEP=1", "OVERLAP=x", "OVER=second", "LATE=b=c"));
}

TEST(ChildEnvironmentTest, RemoveThenSetHandsTheValue) {
    const char* base[] = {"TAVIK_HANDOFF_CHILD=0", nullptr};
    EXPECT_THAT(child_environment(
                    base, {{"TAVIK_HANDOFF_CHILD", std::nullopt}, {"TAVIK_HANDOFF_CHILD", "1"}}),
                ElementsAre("TAVIK_HANDOFF_CHILD=1"));
}

TEST(ToolCommandTest, BaselineSetsHomeThriceThenRemovesCallerVariables) {
    const ScratchHome dir = make_scratch_home();
    const auto tool = test_support::write_script(dir.path() / "tavik", "exit 0");
    const test_support::ScopedEnv bin(kTavikBinVariable, tool.string());
    const ToolCommand command = tool_command("/some/home");
    EXPECT_EQ(command.executable, tool);
    EXPECT_THAT(command.arguments, ElementsAre("plugin-session-start"));
    std::vector<std::string> rendered;
    for (const EnvChange& change : command.environment) {
        rendered.push_back(change.value ? change.name + "=" + *change.value : "-" + change.name);
    }
    EXPECT_THAT(rendered,
                ElementsAre("ZQT_HOME=/some/home", "HOME=/some/home", "USERPROFILE=/some/home",
                            "-TAVIK_HANDOFF_CHILD", "-ZQT_TRAMPOLINE_GUARD", "-TAVIK_ECHO_COMMUNE",
                            "-TAVIK_SKIP_RESUME", "-CLAUDE_CODE_TEAM_NAME"));
    EXPECT_FALSE(command.payload.has_value());
}

class LocatorTest : public testing::Test {
  protected:
    // A running program at `program`; null: a test in which it must not be asked for.
    static std::function<std::filesystem::path()> at(
        const std::optional<std::filesystem::path>& program) {
        return [program]() -> std::filesystem::path {
            if (!program) throw std::logic_error("the running program was looked up");
            return *program;
        };
    }

    std::string failure_of(const char* given, const std::optional<std::filesystem::path>& program) {
        try {
            (void)locate_tavik(given, at(program));
        } catch (const CaseFailure& failure) {
            return failure.what();
        }
        return "no failure";
    }

    ScratchHome dir_ = make_scratch_home();
};

TEST_F(LocatorTest, GivenLocationWinsWithoutLookingForTheProgram) {
    const auto tool = test_support::write_script(dir_.path() / "elsewhere", "exit 0");
    EXPECT_EQ(locate_tavik(tool.c_str(), at(std::nullopt)), tool);
}

TEST_F(LocatorTest, GivenLocationThatIsNoRegularFile) {
    const auto stale = dir_.path() / "gone";
    EXPECT_EQ(failure_of(stale.c_str(), std::nullopt),
              "tavik binary must be built: " + stale.string() + " does not exist");
    EXPECT_EQ(failure_of(dir_.path().c_str(), std::nullopt),
              "tavik binary must be built: " + dir_.path().string() + " is not a regular file");
}

TEST_F(LocatorTest, BesideTheProgramOrAboveDeps) {
    std::filesystem::create_directories(dir_.path() / "deps");
    const auto tool = test_support::write_script(dir_.path() / "tavik", "exit 0");
    EXPECT_EQ(locate_tavik(nullptr, at(dir_.path() / "prog")), tool);
    EXPECT_EQ(locate_tavik(nullptr, at(dir_.path() / "deps" / "prog")), tool);
}

TEST_F(LocatorTest, NothingToFindNamesWhatWasLookedFor) {
    EXPECT_EQ(failure_of(nullptr, dir_.path() / "prog"),
              "tavik executable not found: TAVIK_BIN is not set and nothing exists at " +
                  (dir_.path() / "tavik").string());
}

// Anything that exists beside the program is the candidate, even what cannot be run.
TEST_F(LocatorTest, WhateverExistsBesideTheProgramIsTheCandidate) {
    const auto tavik = dir_.path() / "tavik";
    std::filesystem::create_directories(tavik);
    EXPECT_EQ(failure_of(nullptr, dir_.path() / "prog"),
              "tavik binary must be built: " + tavik.string() + " is not a regular file");
    std::filesystem::remove(tavik);
    std::filesystem::create_symlink(dir_.path() / "gone", tavik);
    EXPECT_EQ(failure_of(nullptr, dir_.path() / "prog"),
              "tavik binary must be built: " + tavik.string() + " does not exist");
}

// The caller's TAVIK_BIN first, then the build's choice; an empty value counts as unset.
TEST(GivenLocationTest, CallerWinsOverTheBuildAndEmptyMeansUnset) {
    struct Row {
        std::optional<std::string> caller;
        std::optional<std::string> build;
        std::optional<std::string> given;
    };
    const std::vector<Row> rows = {
        {"/caller/tavik", "/build/tavik", "/caller/tavik"},
        {std::nullopt, "/build/tavik", "/build/tavik"},
        {"", "/build/tavik", "/build/tavik"},
        {"/caller/tavik", std::nullopt, "/caller/tavik"},
        {"", "", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        const test_support::ScopedEnv caller(kTavikBinVariable, row.caller);
        const test_support::ScopedEnv build(kBuildTavikVariable, row.build);
        const char* given = given_tavik_location();
        EXPECT_EQ(given ? std::optional<std::string>(given) : std::nullopt, row.given)
            << row.caller.value_or("(unset)") << " / " << row.build.value_or("(unset)");
    }
}

}  // namespace
