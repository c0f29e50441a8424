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
#include "path_text.hpp"
#include "process_environment.hpp"
#include "scratch_home.hpp"
#include "test_support.hpp"

using namespace auto_pick;

namespace {

using test_support::PrintTo;
using test_support::row_name;

namespace fs = std::filesystem;
using test_support::ScopedEnv;

// Empty when the variable is unset, which differs from a variable set to the empty string; the
// override tests depend on that difference.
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
    EXPECT_TRUE(test_support::failure_in([] {
        const HomeOverride home_override = override_home("/scratch/two");
        fail("check failed");
    }));
    EXPECT_EQ(zqt_home(), GetParam());
}

// A restore that wrote an empty string where the variable had been absent would pass the second
// row but fail the first, because std::nullopt and an empty string compare unequal.
INSTANTIATE_TEST_SUITE_P(AbsentEmptyOrSet, HomeOverrideTest,
                         testing::Values(std::nullopt, std::string(), std::string("/home/me")));

TEST(ScratchHomeTest, FreshPrivateUniqueAndRemovedWithItsTree) {
    // Copied out of the block because the home, and the path object it owns, are gone by the time
    // the removal is checked.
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
        // Removal must also cope with a file that grants no access at all, two directories down.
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
    // The access list obtained below points into this descriptor, so the descriptor may be freed
    // only after the last look at `dacl`.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(home.path().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &dacl, nullptr, &descriptor),
              ERROR_SUCCESS);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    EXPECT_NE(control & SE_DACL_PROTECTED, 0)
        << "a scratch home must not inherit access from the temporary-files directory";
    // A null list and an empty one are opposites on Windows: null grants everyone full access,
    // empty grants none. The pointer also has to be checked before AceCount is read.
    ASSERT_NE(dacl, nullptr) << "a scratch home without an access list is open to everyone";
    EXPECT_EQ(dacl->AceCount, 1) << "a scratch home must be open to its user only";
    LocalFree(descriptor);
#else
    struct stat st {};
    ASSERT_EQ(stat(home.path().c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits as well as the nine permission bits, so a mode
    // such as 01700 fails too.
    EXPECT_EQ(st.st_mode & 07777, 0700U) << "a scratch home must be open to its user only";
#endif
}

// Places one link to a directory at the top of the home and one link to a file a level down, so
// that both the first level and the recursion meet a link. `outside` is declared before `inside`
// and outlives it, which lets its file be read after the removal.
TEST(ScratchHomeTest, RemovalDoesNotFollowSymbolicLinks) {
    const ScratchHome outside = make_scratch_home();
    test_support::write_file(outside.path() / "keep", "precious");
    fs::path inside_path;
    {
        const ScratchHome inside = make_scratch_home();
        inside_path = inside.path();
        std::error_code error;
        fs::create_directory_symlink(outside.path(), inside.path() / "link", error);
        // Creating links can need a privilege on Windows, so a refusal skips the test instead of
        // failing it.
        if (error) GTEST_SKIP() << "cannot create a directory link here: " << error.message();
        fs::create_directories(inside.path() / "sub");
        fs::create_symlink(outside.path() / "keep", inside.path() / "sub" / "file_link");
    }
    EXPECT_FALSE(fs::exists(inside_path));
    // This one file answers for both links: following the directory link would delete it, and so
    // would deleting the target of the file link.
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
    EXPECT_THAT(test_support::failure_in([] { (void)make_scratch_home(); }),
                testing::Optional(testing::HasSubstr("Not a directory")))
        << "a scratch home inside a regular file";
}

#ifndef _WIN32
// ---- the sweep of abandoned homes takes exactly the names a home is given --------------------

enum class EntryKind { directory, file, link_to_directory };

// One entry for the sweep to judge, and the verdict expected; `name` labels the row in the test's
// name.
struct SweepRow {
    const char* name;
    std::string entry;  // its name in the temporary-files directory
    EntryKind kind;
    bool swept;
};

const std::string kHomePrefix = "auto_pick_integration-locked-";
const std::string kRandomPart = "0123456789abcdef0123456789abcdef";  // 32 lower-case hex digits

// What stands at `path` itself, links not followed, in words a failure can show.
std::string what_is_at(const fs::path& path) {
    switch (fs::symlink_status(path).type()) {
        case fs::file_type::directory: return "a directory";
        case fs::file_type::regular: return "a file";
        case fs::file_type::symlink: return "a link";
        case fs::file_type::not_found: return "nothing";
        default: return "something else";
    }
}

// Must use the same words as what_is_at, since the sweep test compares the two strings to see
// whether an entry is still what it was made as.
std::string made_as(EntryKind kind) {
    switch (kind) {
        case EntryKind::directory: return "a directory";
        case EntryKind::file: return "a file";
        case EntryKind::link_to_directory: return "a link";
    }
    // Each enumerator returns above; this is reached only for a value outside them.
    return "?";
}

class SweepTest : public testing::TestWithParam<SweepRow> {};

// Each row is one entry, unlocked and owned by this user, with something inside that the
// program never made; only a directory named exactly like a home, or like one being made (whose
// creator died before it was renamed), may go.
TEST_P(SweepTest, RemovesOnlyDirectoriesNamedExactlyLikeAHome) {
    const SweepRow& row = GetParam();
    const ScratchHome base = make_scratch_home();
    const fs::path entry = base.path() / row.entry;
    fs::path kept;  // the content that must survive the sweep
    // Chooses where the content goes. A directory gets it two levels down, so sweeping it takes a
    // recursive removal. A file is its own content and comes into being with the write below. For
    // a link the content lies in the target, whose name is not like a home's.
    switch (row.kind) {
        case EntryKind::directory:
            fs::create_directories(entry / "inside");
            kept = entry / "inside" / "kept";
            break;
        case EntryKind::file: kept = entry; break;
        case EntryKind::link_to_directory:
            fs::create_directory(base.path() / "target");
            fs::create_directory_symlink(base.path() / "target", entry);
            kept = base.path() / "target" / "kept";
            break;
    }
    test_support::write_file(kept, "precious");

    // Sweeping a scratch home instead of the real temporary-files directory means this row's entry
    // is the only candidate, so the count must be exactly 1 or 0.
    const int removed = remove_abandoned_homes(base.path());
    if (row.swept) {
        EXPECT_EQ(removed, 1) << "an abandoned home named " << row.entry << " must be swept";
        EXPECT_EQ(what_is_at(entry), "nothing")
            << "an abandoned home named " << row.entry << " must be swept";
    } else {
        EXPECT_EQ(removed, 0) << "the sweep must leave " << row.entry
                              << " alone: the program never names a home so";
        EXPECT_EQ(test_support::read_file(kept), "precious")
            << "the sweep emptied " << row.entry << ", which the program never made";
        // Needed besides the content check: in the link row the content lies in the target and
        // would survive even if the link itself were deleted.
        EXPECT_EQ(what_is_at(entry), made_as(row.kind))
            << "the sweep removed " << row.entry << ", which the program never made";
    }
}

INSTANTIATE_TEST_SUITE_P(
    NearMissNames, SweepTest,
    testing::Values(
        SweepRow{"exact_name", kHomePrefix + kRandomPart, EntryKind::directory, true},
        SweepRow{"short_random_part", kHomePrefix + "abc", EntryKind::directory, false},
        SweepRow{"one_digit_short", kHomePrefix + kRandomPart.substr(1), EntryKind::directory,
                 false},
        SweepRow{"one_digit_long", kHomePrefix + kRandomPart + "0", EntryKind::directory, false},
        SweepRow{"empty_random_part", kHomePrefix, EntryKind::directory, false},
        SweepRow{"upper_case_hex", kHomePrefix + "0123456789ABCDEF0123456789ABCDEF",
                 EntryKind::directory, false},
        SweepRow{"one_upper_case_digit", kHomePrefix + kRandomPart.substr(1) + "F",
                 EntryKind::directory, false},
        SweepRow{"not_hex", kHomePrefix + kRandomPart.substr(1) + "g", EntryKind::directory, false},
        SweepRow{"staged_suffix", kHomePrefix + kRandomPart + ".new", EntryKind::directory, true},
        SweepRow{"staged_suffix_twice", kHomePrefix + kRandomPart + ".new.new",
                 EntryKind::directory, false},
        SweepRow{"other_suffix", kHomePrefix + kRandomPart + "-old", EntryKind::directory, false},
        SweepRow{"underscore_for_dash", "auto_pick_integration_" + kRandomPart,
                 EntryKind::directory, false},
        // An older build's names: it never locked its homes, so one may be in use though unlocked.
        SweepRow{"older_builds_home", "auto_pick_integration-" + kRandomPart, EntryKind::directory,
                 false},
        SweepRow{"older_builds_staged_home", "auto_pick_integration-" + kRandomPart + ".new",
                 EntryKind::directory, false},
        SweepRow{"longer_prefix", "x" + kHomePrefix + kRandomPart, EntryKind::directory, false},
        SweepRow{"file_instead_of_directory", kHomePrefix + kRandomPart, EntryKind::file, false},
        SweepRow{"link_to_a_directory", kHomePrefix + kRandomPart, EntryKind::link_to_directory,
                 false}),
    row_name);

// ---- a home moved away by its tool is emptied where it is now, and only it --------------------

struct MovedRow {
    const char* name;
    bool name_taken;  // by then a directory that is not the home's stands at its name, not empty
};

class MovedHomeTest : public testing::TestWithParam<MovedRow> {};

// Only its descriptor still leads to it: emptied through that and left where it is, since
// removing it by a name found now would trust a name. Nothing stays in it, so there is no note.
// On Windows a held home cannot be moved.
TEST_P(MovedHomeTest, IsEmptiedThroughItsDescriptorAndLeavesItsNameAlone) {
    const ScratchHome base = make_scratch_home();
    const ScopedEnv tmpdir(kTemporaryFilesVariable, path_text(base.path()));
    ScratchHome home = make_scratch_home();
    fs::create_directories(home.path() / "sub");
    test_support::write_file(home.path() / "sub" / "file", "x");
    const fs::path moved = base.path() / "moved";
    fs::rename(home.path(), moved);
    if (GetParam().name_taken) {
        fs::create_directory(home.path());
        test_support::write_file(home.path() / "theirs", "precious");
    }

    EXPECT_EQ(home.remove(), std::nullopt) << "nothing stays in the home, yet a note came";
    EXPECT_TRUE(fs::is_directory(moved) && fs::is_empty(moved))
        << "a moved home must be emptied through its descriptor, where it is now";
    if (GetParam().name_taken) {
        EXPECT_EQ(test_support::read_file(home.path() / "theirs"), "precious")
            << "removal went by the home's name into a directory that is not the home";
    } else {
        EXPECT_FALSE(fs::exists(home.path()));
    }
}

INSTANTIATE_TEST_SUITE_P(ByItsTool, MovedHomeTest,
                         testing::Values(MovedRow{"name_left_free", false},
                                         MovedRow{"name_taken_by_another_directory", true}),
                         row_name);
#endif

TEST(EnvironmentLockTest, TheAbandonedMarkStaysForGood) {
    {
        const EnvironmentLockHolder held = acquire_environment_lock();
        abandon_environment_lock();
    }
    EXPECT_TRUE(environment_lock_abandoned());
    // Still usable, and a later clean release does not clear the mark.
    { const EnvironmentLockHolder lock = acquire_environment_lock(); }
    EXPECT_TRUE(environment_lock_abandoned());
}

}  // namespace
