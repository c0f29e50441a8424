#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "case_failure.hpp"
#include "hook_contract.hpp"
#include "live_record.hpp"
#include "scratch_home.hpp"
#include "test_support.hpp"
#ifdef _WIN32
#include <windows.h>

#include "windows_text.hpp"
#endif

using namespace auto_pick;

namespace {

namespace fs = std::filesystem;
using test_support::read_file;

class LiveRecordTest : public testing::Test {
  protected:
    fs::path record(std::string_view id) const { return home_.path() / "tavikery" / id; }
    void seed(std::string_view id, std::string_view session) const {
        seed_live_record(home_.directory(), home_.path(), id, session);
    }
    ScratchHome home_ = make_scratch_home();
};

TEST_F(LiveRecordTest, ClearCaseRecordIsExactlyTheseBytes) {
    seed(CLEAR_TAVIK_ID, FIXED_SESSION_ID);
    const std::string pid = std::to_string(getpid());
    EXPECT_EQ(read_file(record(CLEAR_TAVIK_ID) / "info.json"),
              R"({"tavik_id":"phase33-test-clear","started":"2026-05-16 00:00:00 PDT",)"
              R"("mode":"listen","pid":)" +
                  pid +
                  R"(,"session_id":"00000000-0000-4000-8000-000000000000","state":"live",)"
                  R"("parent_pid":)" +
                  pid + "}");
    EXPECT_TRUE(fs::is_regular_file(record(CLEAR_TAVIK_ID) / "ready"));
    EXPECT_EQ(fs::file_size(record(CLEAR_TAVIK_ID) / "ready"), 0U);
}

TEST_F(LiveRecordTest, SeedingTwiceKeepsOneRecordWithTheSecondValues) {
    // The second description is the shorter: a rewrite that does not truncate leaves the
    // first one's tail behind it.
    seed("inst", "first-session");
    test_support::write_file(record("inst") / "ready", "stale");
    seed("inst", "second");
    EXPECT_EQ(
        std::distance(fs::directory_iterator(home_.path() / "tavikery"), fs::directory_iterator()),
        1)
        << "seeding the same instance twice must keep one record";
    EXPECT_EQ(fs::file_size(record("inst") / "ready"), 0U)
        << "rewriting a record must truncate its ready marker";
    const std::string text = read_file(record("inst") / "info.json");
    ASSERT_TRUE(nlohmann::json::accept(text))
        << "rewriting a record must truncate its info.json; got: " << text;
    EXPECT_EQ(nlohmann::json::parse(text)["session_id"], "second")
        << "a rewritten record must carry the second values";
}

TEST_F(LiveRecordTest, EscapesSessionIdTheJsonWay) {
    const std::string session = "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\xC3\xA9";
    seed("inst", session);
    const std::string text = read_file(record("inst") / "info.json");
    EXPECT_NE(text.find(R"("session_id":"q\"b\\s/\b\f\n\r\t\u0001\u001f)"
                        "\x7f\xC3\xA9\""),
              std::string::npos)
        << text;
    EXPECT_EQ(nlohmann::json::parse(text)["session_id"], session);
}

// A reader that sees info.json must find ready already there: when the description cannot be
// written, the marker is; when the marker cannot be, the description is not tried.
TEST_F(LiveRecordTest, MarkerIsWrittenBeforeTheDescription) {
    fs::create_directories(record("described") / "info.json");
    EXPECT_TRUE(test_support::failure_in([&] { seed("described", "s"); }))
        << "info.json cannot be written here";
    EXPECT_TRUE(fs::is_regular_file(record("described") / "ready"))
        << "ready must be written before info.json: it is missing when info.json fails";

    fs::create_directories(record("marked") / "ready");
    EXPECT_TRUE(test_support::failure_in([&] { seed("marked", "s"); }))
        << "ready cannot be written here";
    EXPECT_FALSE(fs::exists(record("marked") / "info.json"))
        << "ready must be written before info.json: info.json was written though ready failed";
}

TEST_F(LiveRecordTest, FailuresShowTheUnderlyingError) {
    EXPECT_THAT(test_support::failure_in([&] { seed("inst", "\xFF"); }),
                testing::Optional(testing::HasSubstr("UTF-8")))
        << "an ill-formed session id was serialised";
    fs::remove_all(home_.path() / "tavikery");
    test_support::write_file(home_.path() / "tavikery", "");
#ifdef _WIN32
    const std::string reason = system_message(ERROR_DIRECTORY);
#else
    const std::string reason = "Not a directory";
#endif
    EXPECT_THAT(test_support::failure_in([&] { seed("inst", "s"); }),
                testing::Optional(testing::HasSubstr(reason)))
        << "a record under a regular file";
}

// Someone who can replace entries of the temporary-files directory swaps the new home for a
// link to a directory of their choosing: the record still lands in the home the case created.
// On Windows the home cannot even be moved while its case holds it.
TEST(LiveRecordSwapTest, SeedingGoesThroughTheHomeItselfNotItsPath) {
    const ScratchHome victim = make_scratch_home();
    const ScratchHome home = make_scratch_home();
    // `+=` appends without a separator, so the new name is a sibling of the home; `/=` would name
    // a path inside it.
    fs::path moved = home.path();
    moved += "-moved";
#ifdef _WIN32
    std::error_code refused;
    fs::rename(home.path(), moved, refused);
    EXPECT_TRUE(refused) << "a held home was moved";
    GTEST_SKIP() << "a held home cannot be moved or replaced here";
#endif
    fs::rename(home.path(), moved);
    fs::create_directory_symlink(victim.path(), home.path());

    // By now `home.path()` resolves through the link to the victim, so only `home.directory()` can
    // still lead to the moved home.
    seed_live_record(home.directory(), home.path(), CLEAR_TAVIK_ID, FIXED_SESSION_ID);
    EXPECT_TRUE(fs::is_empty(victim.path()));
    EXPECT_TRUE(fs::is_regular_file(moved / "tavikery" / CLEAR_TAVIK_ID / "info.json"));
    fs::remove_all(moved);
}

TEST(LiveRecordSwapTest, LinksPlantedInsideTheHomeAreNotFollowed) {
    const ScratchHome victim = make_scratch_home();
    for (const char* planted : {"tavikery", "tavikery/inst"}) {
        SCOPED_TRACE(planted);
        const ScratchHome home = make_scratch_home();
        fs::create_directories((home.path() / planted).parent_path());
        std::error_code error;
        fs::create_directory_symlink(victim.path(), home.path() / planted, error);
        if (error) GTEST_SKIP() << "cannot create a directory link here: " << error.message();
        EXPECT_TRUE(test_support::failure_in(
            [&] { seed_live_record(home.directory(), home.path(), "inst", "s"); }));
        EXPECT_TRUE(fs::is_empty(victim.path()));
    }
}

}  // namespace
