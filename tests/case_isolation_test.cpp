#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
// After windows.h, which it builds on.
#include <aclapi.h>
#else
#include <sys/stat.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "case_failure.hpp"
#include "environment_lock.hpp"
#include "home_override.hpp"
#include "path_text.hpp"
#include "process_environment.hpp"
#include "scratch_home.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;

std::optional<std::string> zqt_home() {
    return environment_variable("ZQT_HOME");
}

// The variable naming the temporary-files directory: the one GetTempPathW reads first on
// Windows.
#ifdef _WIN32
constexpr const char* kTemporaryFilesVariable = "TMP";
#else
constexpr const char* kTemporaryFilesVariable = "TMPDIR";
#endif

class HomeOverrideTest : public testing::TestWithParam<std::optional<std::string>> {};

TEST_P(HomeOverrideTest, RestoresTheEarlierStateOnSuccessAndOnFailure) {
    const ScopedEnv start("ZQT_HOME", GetParam());
    {
        const HomeOverride home_override = override_home("/scratch/one");
        EXPECT_EQ(zqt_home(), "/scratch/one");
    }
    EXPECT_EQ(zqt_home(), GetParam());
    EXPECT_THROW(
        {
            const HomeOverride home_override = override_home("/scratch/two");
            fail("check failed");
        },
        CaseFailure);
    EXPECT_EQ(zqt_home(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(AbsentEmptyOrSet, HomeOverrideTest,
                         testing::Values(std::nullopt, std::string(), std::string("/home/me")));

TEST(ScratchHomeTest, FreshPrivateUniqueAndRemovedWithItsTree) {
    fs::path first_path;
    {
        const ScratchHome first = make_scratch_home();
        const ScratchHome second = make_scratch_home();
        first_path = first.path();
        EXPECT_NE(first.path(), second.path());
        // Compared without a trailing separator, which Windows's answer has.
        EXPECT_EQ(first.path().parent_path(), (fs::temp_directory_path() / "").parent_path());
        EXPECT_TRUE(fs::is_empty(first.path()));

        fs::create_directories(first.path() / "a" / "b");
        test_support::write_file(first.path() / "a" / "b" / "f", "x");
        fs::permissions(first.path() / "a" / "b" / "f", fs::perms::none);
    }
    EXPECT_FALSE(fs::exists(first_path));
}

TEST(ScratchHomeTest, OnlyTheUserMayEnter) {
    const ScratchHome home = make_scratch_home();
#ifdef _WIN32
    // wine keeps no security descriptor of its own: it makes one up from the Unix mode.
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
        GTEST_SKIP() << "wine does not keep a directory's security descriptor";
    }
    // One entry, for the user, and nothing inherited from the temporary-files directory.
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(home.path().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &dacl, nullptr, &descriptor),
              ERROR_SUCCESS);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    EXPECT_NE(control & SE_DACL_PROTECTED, 0);
    ASSERT_NE(dacl, nullptr);
    EXPECT_EQ(dacl->AceCount, 1);
    LocalFree(descriptor);
#else
    struct stat st {};
    ASSERT_EQ(stat(home.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700U);
#endif
}

TEST(ScratchHomeTest, RemovalDoesNotFollowSymbolicLinks) {
    const ScratchHome outside = make_scratch_home();
    test_support::write_file(outside.path() / "keep", "precious");
    fs::path inside_path;
    {
        const ScratchHome inside = make_scratch_home();
        inside_path = inside.path();
        std::error_code error;
        fs::create_directory_symlink(outside.path(), inside.path() / "link", error);
        if (error) GTEST_SKIP() << "cannot create a directory link here: " << error.message();
        fs::create_directories(inside.path() / "sub");
        fs::create_symlink(outside.path() / "keep", inside.path() / "sub" / "file_link");
    }
    EXPECT_FALSE(fs::exists(inside_path));
    EXPECT_EQ(test_support::read_file(outside.path() / "keep"), "precious");
}

TEST(ScratchHomeTest, HonoursTmpdirAndReportsTheUnderlyingError) {
    const ScratchHome base = make_scratch_home();
    {
        const ScopedEnv tmpdir(kTemporaryFilesVariable, path_text(base.path()));
        const ScratchHome nested = make_scratch_home();
        EXPECT_EQ(nested.path().parent_path(), base.path());
    }
    test_support::write_file(base.path() / "file", "");
    const ScopedEnv tmpdir(kTemporaryFilesVariable, path_text(base.path() / "file"));
    try {
        (void)make_scratch_home();
        FAIL() << "a scratch home inside a regular file";
    } catch (const CaseFailure& failure) {
        EXPECT_THAT(failure.what(), testing::HasSubstr("Not a directory"));
    }
}

TEST(EnvironmentLockTest, FailureWhileHeldSetsTheAbandonedMarkForGood) {
    const bool before = environment_lock_abandoned();
    { const EnvironmentLockHolder lock = acquire_environment_lock(); }
    EXPECT_EQ(environment_lock_abandoned(), before);

    EXPECT_THROW(
        {
            const EnvironmentLockHolder lock = acquire_environment_lock();
            fail("check failed");
        },
        CaseFailure);
    EXPECT_TRUE(environment_lock_abandoned());

    // Still usable, and a later clean release does not clear the mark.
    { const EnvironmentLockHolder lock = acquire_environment_lock(); }
    EXPECT_TRUE(environment_lock_abandoned());
}

}  // namespace
