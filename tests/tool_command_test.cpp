#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "case_failure.hpp"
#include "path_text.hpp"
#include "platform_features.hpp"
#include "scratch_home.hpp"
#include "test_support.hpp"
#include "tool_command.hpp"

using namespace auto_pick;

namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// A regular file at `path`: all the locator asks of a tool.
std::filesystem::path make_file(const std::filesystem::path& path) {
    // The stream is a temporary, so the file is written and closed before the path is returned.
    // The parent directory has to exist already.
    std::ofstream(path) << "tool";
    return path;
}

const std::string kTavikFile = "tavik" AUTO_PICK_EXECUTABLE_SUFFIX;

TEST(ChildEnvironmentTest, AppliesChangesInOrderLastEntryWins) {
    const std::vector<std::string> base = {"KEEP=1", "DROP=2", "OVER=old", "OVERLAP=x"};
    // OVER is a prefix of OVERLAP, which must stay untouched: names are compared whole. ABSENT
    // removes something that is not there, NEW is set and then removed again, and LATE has a value
    // that itself contains an equals sign.
    const std::vector<EnvChange> changes = {
        {"DROP", std::nullopt}, {"ABSENT", std::nullopt}, {"OVER", "first"}, {"NEW", "a"},
        {"OVER", "second"},     {"NEW", std::nullopt},    {"LATE", "b=c"},
    };
    // OVER=old stood before OVERLAP=x, but OVER=second comes after it: a variable that is set
    // leaves its old place and goes to the end.
    EXPECT_THAT(child_environment(base, changes),
                ElementsAre("KEEP=1", "OVERLAP=x", "OVER=second", "LATE=b=c"));
}

// The baseline command removes TAVIK_HANDOFF_CHILD, so a later entry must still be able to set it,
// and exactly one entry may result.
TEST(ChildEnvironmentTest, RemoveThenSetHandsTheValue) {
    EXPECT_THAT(child_environment({"TAVIK_HANDOFF_CHILD=0"}, {{"TAVIK_HANDOFF_CHILD", std::nullopt},
                                                              {"TAVIK_HANDOFF_CHILD", "1"}}),
                ElementsAre("TAVIK_HANDOFF_CHILD=1"));
}

// Names match the way the platform matches them: Windows ignores case, POSIX does not.
TEST(ChildEnvironmentTest, NamesMatchThePlatformsWay) {
    const std::vector<std::string> changed =
        child_environment({"Tavik_Handoff_Child=1", "Path=C:\\bin"},
                          {{"TAVIK_HANDOFF_CHILD", std::nullopt}, {"PATH", "D:\\bin"}});
#ifdef _WIN32
    // Both base entries match despite their case: the first is removed, the second replaced, and
    // the result takes the spelling of the change.
    EXPECT_THAT(changed, ElementsAre("PATH=D:\\bin"));
#else
    // Neither change matches a base entry, so both stay and PATH joins Path as a separate
    // variable.
    EXPECT_THAT(changed, ElementsAre("Tavik_Handoff_Child=1", "Path=C:\\bin", "PATH=D:\\bin"));
#endif
}

TEST(ToolCommandTest, BaselineSetsHomeThriceThenRemovesCallerVariables) {
    const ScratchHome dir = make_scratch_home();
    const auto tool = make_file(dir.path() / kTavikFile);
    // Has to be in place before tool_command runs, which finds the executable through this
    // variable.
    const test_support::ScopedEnv bin(kTavikBinVariable, path_text(tool));
    const ToolCommand command = tool_command("/some/home");
    EXPECT_EQ(command.executable, tool);
    EXPECT_THAT(command.arguments, ElementsAre("plugin-session-start"));
    std::vector<std::string> rendered;
    // Turns each change into one string so that order, sets and removals are compared together. A
    // removal shows as "-NAME", which keeps it apart from a set to an empty value, "NAME=".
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
        // The path is captured by value, so the callback does not depend on the argument's
        // lifetime. The logic_error is no CaseFailure: failure_of lets it through and the test
        // fails.
        return [program]() -> std::filesystem::path {
            if (!program) throw std::logic_error("the running program was looked up");
            return *program;
        };
    }

    static std::string failure_of(const std::optional<std::filesystem::path>& given,
                                  const std::optional<std::filesystem::path>& program) {
        const std::variant<std::filesystem::path, std::string> located =
            locate_tavik(given ? std::optional(GivenLocation{path_text(*given), kTavikBinVariable})
                               : std::nullopt,
                         at(program));
        const std::string* failure = std::get_if<std::string>(&located);
        return failure != nullptr ? *failure : "no failure";
    }

    ScratchHome dir_ = make_scratch_home();
};

TEST_F(LocatorTest, GivenLocationWinsWithoutLookingForTheProgram) {
    const auto tool = make_file(dir_.path() / "elsewhere");
    EXPECT_EQ(std::get<std::filesystem::path>(locate_tavik(
                  GivenLocation{path_text(tool), kTavikBinVariable}, at(std::nullopt))),
              tool);
}

// The contract's words, then what stands there.
TEST_F(LocatorTest, GivenLocationThatIsNoRegularFile) {
    struct Row {
        const char* name;
        void (*make)(const std::filesystem::path& at);
        const char* statement;  // after the path
    };
    const std::vector<Row> rows = {
        {"gone", [](const std::filesystem::path&) {},
         " does not exist (from TAVIK_BIN) (nothing there)"},
        {"directory",
         [](const std::filesystem::path& at) { std::filesystem::create_directory(at); },
         " is not a regular file (from TAVIK_BIN) (a directory)"},
#ifndef _WIN32  // no named pipes there, and a symbolic link takes a privilege
        {"fifo", [](const std::filesystem::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); },
         " is not a regular file (from TAVIK_BIN) (a named pipe)"},
        {"dangling",
         [](const std::filesystem::path& at) {
             std::filesystem::create_symlink("/nonexistent/tavik", at);
         },
         " does not exist (from TAVIK_BIN) (a symbolic link to /nonexistent/tavik, which leads "
         "nowhere)"},
        {"to_directory",
         [](const std::filesystem::path& at) { std::filesystem::create_symlink("/", at); },
         " is not a regular file (from TAVIK_BIN) (a symbolic link to /, a directory)"},
#endif
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::filesystem::path at = dir_.path() / row.name;
        row.make(at);
        EXPECT_EQ(failure_of(at, std::nullopt),
                  "tavik binary must be built: " + path_text(at) + row.statement);
    }
}

TEST_F(LocatorTest, EmptyGivenLocationNamesItsVariable) {
    // An empty path still fills the optional, so the locator sees a location that is set but
    // empty, not one that is missing.
    EXPECT_EQ(failure_of(std::filesystem::path(), std::nullopt),
              "tavik binary must be built: TAVIK_BIN is set but empty; name the tavik to test "
              "there, or unset it for the build's choice");
}

// A relative location is read against the working directory (under CTest, the test's own):
// the message names that directory and the path it made, and the variable the location came
// from.
TEST_F(LocatorTest, FailureSaysWhereARelativeLocationCameFromAndWhatItMeant) {
    const std::filesystem::path cwd = std::filesystem::current_path();
    EXPECT_EQ(
        failure_of(std::filesystem::path("no-such-dir") / "tavik", std::nullopt),
        "tavik binary must be built: " + path_text(std::filesystem::path("no-such-dir") / "tavik") +
            " does not exist (from TAVIK_BIN, relative to " + path_text(cwd) + ": " +
            path_text(cwd / "no-such-dir" / "tavik") + ") (nothing there)");
    const std::variant<std::filesystem::path, std::string> located = locate_tavik(
        GivenLocation{path_text(dir_.path() / "gone"), kBuildTavikVariable}, at(std::nullopt));
    EXPECT_THAT(std::get<std::string>(located),
                testing::EndsWith(" does not exist (from the build's choice, "
                                  "AUTO_PICK_BUILD_TAVIK) (nothing there)"));
}

TEST_F(LocatorTest, BesideTheProgramOrAboveDeps) {
    std::filesystem::create_directories(dir_.path() / "deps");
    const auto tool = make_file(dir_.path() / kTavikFile);
    for (const std::filesystem::path& program :
         {dir_.path() / "prog", dir_.path() / "deps" / "prog"}) {
        EXPECT_EQ(std::get<std::filesystem::path>(locate_tavik(std::nullopt, at(program))), tool);
    }
}

TEST_F(LocatorTest, NothingToFindNamesWhatWasLookedFor) {
    EXPECT_EQ(failure_of(std::nullopt, dir_.path() / "prog"),
              "tavik executable not found: TAVIK_BIN is not set and nothing exists at " +
                  path_text(dir_.path() / kTavikFile) +
                  "; name the tavik to test in TAVIK_BIN, or run the cases through make run or "
                  "CTest, which pass the build's choice");
}

// Anything that exists beside the program is the candidate, even what cannot be run.
TEST_F(LocatorTest, WhateverExistsBesideTheProgramIsTheCandidate) {
    const auto tavik = dir_.path() / kTavikFile;
    std::filesystem::create_directories(tavik);
    EXPECT_EQ(failure_of(std::nullopt, dir_.path() / "prog"),
              "tavik binary must be built: " + path_text(tavik) +
                  " is not a regular file (from beside the program) (a directory)");
#ifndef _WIN32  // creating a symbolic link takes a privilege there
    std::filesystem::remove(tavik);
    std::filesystem::create_symlink(dir_.path() / "gone", tavik);
    EXPECT_EQ(failure_of(std::nullopt, dir_.path() / "prog"),
              "tavik binary must be built: " + path_text(tavik) +
                  " does not exist (from beside the program) (a symbolic link to " +
                  path_text(dir_.path() / "gone") + ", which leads nowhere)");
#endif
}

// The caller's TAVIK_BIN first, even empty (which fails the case rather than test another
// tool), then the build's choice, where an empty value counts as unset.
TEST(GivenLocationTest, CallerWinsOverTheBuildEvenWhenEmpty) {
    struct Row {
        std::optional<std::string> caller;
        std::optional<std::string> build;
        std::optional<GivenLocation> given;
    };
    const GivenLocation from_caller{"/caller/tavik", kTavikBinVariable};
    const GivenLocation from_build{"/build/tavik", kBuildTavikVariable};
    // An empty caller value gives an empty location even beside a usable build value, while an
    // empty build value gives none.
    const std::vector<Row> rows = {
        {"/caller/tavik", "/build/tavik", from_caller},
        {std::nullopt, "/build/tavik", from_build},
        {"", "/build/tavik", GivenLocation{"", kTavikBinVariable}},
        {"/caller/tavik", std::nullopt, from_caller},
        {"", "", GivenLocation{"", kTavikBinVariable}},
        {std::nullopt, "", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        // Both variables are set or removed for every row, so values from the surrounding
        // environment cannot leak in, and both are restored before the next row.
        const test_support::ScopedEnv caller(kTavikBinVariable, row.caller);
        const test_support::ScopedEnv build(kBuildTavikVariable, row.build);
        EXPECT_EQ(given_tavik_location(), row.given)
            << row.caller.value_or("(unset)") << " / " << row.build.value_or("(unset)");
    }
}

}  // namespace
