// The cases themselves, run in-process against fake tools: what a case leaves behind in the
// test process, passed or failed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "case_failure.hpp"
#include "environment_lock.hpp"
#include "scenarios.hpp"
#include "scratch_home.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;

// A shell command that prints one envelope line with the tag whatever payload it is given. That
// satisfies a case that wants the tag and fails one that forbids it.
constexpr const char* kGood =
    R"(printf '%s\n' '{"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"<zqt-live-auto-pick>"}}')";

struct Outcome {
    std::optional<std::string> failure;
    // nullopt stands for an unset variable, which is distinct from one set to an empty string.
    std::optional<std::string> zqt_home_after;
};

class ScenarioTest : public testing::TestWithParam<std::optional<std::string>> {
  protected:
    ScenarioTest() { fs::create_directory(tmpdir_); }

    // Runs one case with the fake tool, TMPDIR and ZQT_HOME in place, and turns a CaseFailure into
    // data. Any other exception leaves this function and fails the test.
    Outcome run_case(void (*body)(), std::string_view fake_body) {
        const ScopedEnv bin("TAVIK_BIN",
                            test_support::write_script(work_.path() / "tool", fake_body).string());
        const ScopedEnv tmp("TMPDIR", tmpdir_.string());
        const ScopedEnv home("ZQT_HOME", GetParam());
        Outcome outcome;
        try {
            body();
        } catch (const CaseFailure& failure) {
            outcome.failure = failure.what();
        }
        // Read while the ScopedEnv objects are still alive, so it shows what the case itself left
        // in ZQT_HOME and not what their destructors put back.
        if (const char* value = std::getenv("ZQT_HOME")) outcome.zqt_home_after = value;
        return outcome;
    }

    ScratchHome work_ = make_scratch_home();
    // Must stay declared after work_, whose path it is built from. The fake tool is written beside
    // this directory, not in it, so it does not disturb the emptiness checks.
    fs::path tmpdir_ = work_.path() / "tmp";
};

TEST_P(ScenarioTest, RestoresZqtHomeAndRemovesTheScratchHomeEitherWay) {
    const Outcome passed = run_case(emits_auto_pick_on_clean_startup, kGood);
    EXPECT_EQ(passed.failure, std::nullopt);
    EXPECT_EQ(passed.zqt_home_after, GetParam());
    // TMPDIR named this directory during the case, so a scratch home left behind would show up as
    // an entry.
    EXPECT_TRUE(fs::is_empty(tmpdir_));

    // The fake prints the tag for the wrapper session too, so this case has to throw, and the
    // cleanup is checked on the failure path.
    const Outcome failed = run_case(rejects_veyra_wrapper_agent_type, kGood);
    EXPECT_THAT(failed.failure, testing::Optional(testing::StartsWith(
                                    "veyra-wrapper session must NOT emit <zqt-live-auto-pick>")));
    EXPECT_EQ(failed.zqt_home_after, GetParam());
    EXPECT_TRUE(fs::is_empty(tmpdir_));
    // Leaving a case by exception marks the lock as abandoned, which must not keep later cases
    // from taking it.
    EXPECT_TRUE(environment_lock_abandoned());

    // The lock was given back: the next case takes it and runs normally.
    const Outcome clear = run_case(coexists_with_orbitane_reorientation_on_clear, "exit 9");
    // The fake only exits with status 9, and this case still has to pass.
    EXPECT_EQ(clear.failure, std::nullopt);
    EXPECT_EQ(clear.zqt_home_after, GetParam());
    EXPECT_TRUE(fs::is_empty(tmpdir_));
}

// With ZQT_HOME absent, restoring means unsetting it again; with it set, the old value has to come
// back.
INSTANTIATE_TEST_SUITE_P(ZqtHomeAbsentOrSet, ScenarioTest,
                         testing::Values(std::nullopt, std::string("/original/home")));

TEST(ScenarioFaultTest, NoScratchHomeFailsTheCaseWithTheUnderlyingError) {
    const ScratchHome work = make_scratch_home();
    test_support::write_file(work.path() / "not-a-dir", "");
    // TMPDIR names a regular file, so nothing can be created below it and the system's own error
    // has to reach the CaseFailure text.
    const ScopedEnv tmp("TMPDIR", (work.path() / "not-a-dir").string());
    try {
        emits_auto_pick_on_clean_startup();
        FAIL() << "the case ran without a scratch home";
    } catch (const CaseFailure& failure) {
        EXPECT_THAT(failure.what(), testing::HasSubstr("Not a directory"));
    }
    // Released on the way out: taking the lock again does not block.
    const EnvironmentLockHolder lock = acquire_environment_lock();
}

}  // namespace
