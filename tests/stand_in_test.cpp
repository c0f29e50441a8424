#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>  // CreateSymbolicLinkW
#else
#include <sys/stat.h>  // mkfifo
#include <unistd.h>    // geteuid
#endif

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "hook_contract.hpp"
#include "json_members.hpp"
#include "live_record.hpp"
#include "scratch_home.hpp"
#include "session_start.hpp"
#include "test_support.hpp"
#include "tool_command.hpp"
#include "tool_run.hpp"

using namespace auto_pick;

namespace {

using test_support::PrintTo;
using test_support::row_name;
using test_support::run;

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// A path as the UTF-8 text the hook is given in its environment.
std::string utf8_of(const fs::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

// ---- bad input -------------------------------------------------------------------------

struct BadInput {
    const char* name;
    std::string payload;
    std::string problem;
};

// A startup payload `depth` levels deep (the object itself is one), through arrays in a member
// the hook does not read.
std::string nested_payload(std::size_t depth) {
    return R"({"source":"startup","session_id":"s","x":)" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
}

const std::string kTooDeep = "nested more than " + std::to_string(kMaxJsonDepth) + " levels deep";

// Names the row in test listings instead of dumping its bytes.
class StandInBadInputTest : public testing::TestWithParam<BadInput> {};

TEST_P(StandInBadInputTest, OneLineOnStandardErrorAndExitOne) {
    const BadInput& c = GetParam();
    const HookAnswer answer = plugin_session_start(c.payload, {});
    EXPECT_EQ(answer.exit_status, 1);
    EXPECT_EQ(answer.out, "");
    EXPECT_THAT(answer.err, HasSubstr(c.problem));
    EXPECT_EQ(std::count(answer.err.begin(), answer.err.end(), '\n'), 1);
    EXPECT_TRUE(answer.err.ends_with('\n'));
}

INSTANTIATE_TEST_SUITE_P(
    Table, StandInBadInputTest,
    testing::Values(
        BadInput{"empty", "", "empty payload"},
        BadInput{"not_utf8", "{\"source\":\"startup\",\"session_id\":\"\xFF\"}", "UTF-8"},
        BadInput{"malformed", "{\"source\":", "not valid JSON"},
        BadInput{"not_object", "[\"startup\"]", "must be a JSON object"},
        BadInput{"no_source", R"({"session_id":"s"})", "no \"source\""},
        BadInput{"source_not_string", R"({"source":1,"session_id":"s"})",
                 "\"source\" must be a string"},
        BadInput{"no_session", R"({"source":"startup"})", "no \"session_id\""},
        BadInput{"session_not_string", R"({"source":"startup","session_id":null})",
                 "\"session_id\" must be a string"},
        BadInput{"agent_type_not_string", R"({"source":"startup","agent_type":7,"session_id":"s"})",
                 "\"agent_type\" must be a string"},
        BadInput{"unknown_source", R"({"source":"reboot\n","session_id":"s"})",
                 R"(unknown "source" "reboot\n")"},
        BadInput{"clear_without_a_home", clear_payload("s"), "no home directory: set ZQT_HOME"},
        // A NUL anywhere is bad input, also where a parser stopping at it would see a whole
        // valid payload before it.
        BadInput{"nul_then_garbage",
                 std::string(STARTUP_PAYLOAD) + std::string(1, '\0') + "garbage", "NUL byte"},
        BadInput{"nul_at_the_end", std::string(STARTUP_PAYLOAD) + std::string(1, '\0'), "NUL byte"},
        BadInput{"nul_inside_a_string",
                 "{\"source\":\"startup\",\"session_id\":\"a" + std::string(1, '\0') + "b\"}",
                 "NUL byte"},
        // Nesting is bounded before anything is built from it.
        BadInput{"one_level_too_deep", nested_payload(kMaxJsonDepth + 1), "payload is " + kTooDeep},
        BadInput{"deep_and_never_closed", std::string(100000, '['), "payload is " + kTooDeep},
        // A member the hook reads is only ever a string: an object or array there is no value.
        BadInput{"source_an_array", R"({"source":["startup"],"session_id":"s"})",
                 "\"source\" must be a string"},
        BadInput{"session_an_object", R"({"source":"startup","session_id":{"s":"s"}})",
                 "\"session_id\" must be a string"},
        // Whitespace between tokens is not whitespace inside a string, nor nothing at all.
        BadInput{"line_feed_inside_a_string", "{\"source\":\"start\nup\",\"session_id\":\"s\"}",
                 "not valid JSON"},
        BadInput{"line_feed_after_an_escaped_quote",
                 "{\"source\":\"a\\\"\n\",\"session_id\":\"s\"}", "not valid JSON"},
        BadInput{"two_numbers_split_by_a_line_feed",
                 "{\"source\":\"startup\",\"session_id\":\"s\",\"x\":1\n2}", "not valid JSON"}),
    row_name);

// ---- startup and the silent paths ---------------------------------------------------------

TEST(StandInTest, StartupAnswersWithOneSessionStartEnvelope) {
    const HookAnswer answer = plugin_session_start(STARTUP_PAYLOAD, {});
    EXPECT_EQ(answer.exit_status, 0);
    EXPECT_EQ(answer.err, "");
    ASSERT_TRUE(answer.out.ends_with('\n'));
    EXPECT_EQ(std::count(answer.out.begin(), answer.out.end(), '\n'), 1);
    const auto envelope = nlohmann::json::parse(answer.out);
    const auto& inner = envelope.at("hookSpecificOutput");
    EXPECT_EQ(inner.at("hookEventName"), "SessionStart");
    const std::string context = inner.at("additionalContext");
    EXPECT_TRUE(context.starts_with(AUTO_PICK_TAG)) << context;
    EXPECT_TRUE(context.ends_with("</zqt-live-auto-pick>")) << context;
    EXPECT_THAT(answer.out, HasSubstr(R"("hookEventName":"SessionStart")"));
}

struct AcceptedPayload {
    const char* name;
    std::string payload;
};

// Names the row in test listings instead of dumping its bytes.
class StandInAcceptedPayloadTest : public testing::TestWithParam<AcceptedPayload> {};

TEST_P(StandInAcceptedPayloadTest, IsReadAsAPlainStartup) {
    const HookAnswer answer = plugin_session_start(GetParam().payload, {});
    EXPECT_EQ(answer.exit_status, 0) << answer.err;
    EXPECT_EQ(answer.err, "");
    EXPECT_THAT(answer.out, HasSubstr(AUTO_PICK_TAG));
}

INSTANTIATE_TEST_SUITE_P(
    Table, StandInAcceptedPayloadTest,
    testing::Values(
        AcceptedPayload{"nested_to_the_limit", nested_payload(kMaxJsonDepth)},
        // Only the payload's own members count, not members of its members.
        AcceptedPayload{"same_names_one_level_down",
                        R"({"source":"startup","session_id":"s","x":{"source":"resume",)"
                        R"("agent_type":"veyra"},"y":[{"source":"resume"}]})"},
        // As a full parse reads a repeated member: the last one.
        AcceptedPayload{"repeated_member_last_wins",
                        R"({"source":"resume","session_id":"s","source":"startup"})"},
        AcceptedPayload{"every_kind_of_whitespace",
                        "\r\n{\t\"source\" :\r\n\"startup\" , \"session_id\":\"s\\n\"}\n"}),
    row_name);

struct QuietRow {
    const char* name;
    std::string payload;
    HookEnvironment env;
};

// Names the row in test listings instead of dumping its bytes.
class StandInSilenceTest : public testing::TestWithParam<QuietRow> {};

TEST_P(StandInSilenceTest, SaysNothingAndSucceeds) {
    const HookAnswer answer = plugin_session_start(GetParam().payload, GetParam().env);
    EXPECT_EQ(answer.exit_status, 0);
    EXPECT_EQ(answer.out, "");
    EXPECT_EQ(answer.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, StandInSilenceTest,
    testing::Values(QuietRow{"veyra_wrapper", std::string(WRAPPER_STARTUP_PAYLOAD), {}},
                    QuietRow{"handoff_child", std::string(STARTUP_PAYLOAD), {{}, {}, "1", {}}},
                    QuietRow{
                        "handoff_child_clear", clear_payload("s"), {"/nonexistent", {}, "1", {}}},
                    QuietRow{"resume", R"({"source":"resume","session_id":"s"})", {}},
                    QuietRow{"compact", R"({"source":"compact","session_id":"s"})", {}},
                    QuietRow{"clear_empty_home", clear_payload("s"), {"/nonexistent", {}, {}, {}}}),
    row_name);

// Only the exact value 1 marks a handoff child; near it, the stand-in answers as usual.
TEST(StandInTest, HandoffChildOtherThanOneStillEmits) {
    for (const char* value : {"0", "", "true", "01", "11", " 1", "1 "}) {
        const HookAnswer answer = plugin_session_start(STARTUP_PAYLOAD, {{}, {}, value, {}});
        EXPECT_THAT(answer.out, HasSubstr(AUTO_PICK_TAG))
            << "only TAVIK_HANDOFF_CHILD=1 marks a handoff child; with \"" << value
            << "\" the stand-in must emit";
    }
}

// ---- where the home comes from -------------------------------------------------------------

struct UserHomeRow {
    const char* name;
    std::optional<std::string> userprofile;
    std::optional<std::string> home;
    std::optional<std::string> on_posix;    // what the hook takes for the user's home
    std::optional<std::string> on_windows;  // USERPROFILE first there
};

TEST(StandInEnvironmentTest, UserHomeComesFromTheSystemsOwnVariablesInOrder) {
    const UserHomeRow rows[] = {
        {"both", "/profile", "/home", "/home", "/profile"},
        {"empty_profile", "", "/home", "/home", "/home"},
        {"profile_only", "/profile", std::nullopt, std::nullopt, "/profile"},
        {"neither", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const UserHomeRow& row : rows) {
        const test_support::ScopedEnv profile("USERPROFILE", row.userprofile);
        const test_support::ScopedEnv home("HOME", row.home);
        EXPECT_EQ(HookEnvironment::from_process().home, kWindows ? row.on_windows : row.on_posix)
            << row.name;
    }
}

TEST(StandInEnvironmentTest, NonAsciiHomeReachesTheHookAsUtf8) {
    const std::string home = "/tmp/h\xC3\xA9\xE4\xB8\xAD";
    const test_support::ScopedEnv zqt_home("ZQT_HOME", home);
    EXPECT_EQ(HookEnvironment::from_process().zqt_home, home);
}

TEST(StandInEnvironmentTest, MissingHomeNamesTheVariablesThatWouldGiveIt) {
    const test_support::ScopedEnv zqt_home("ZQT_HOME", std::nullopt);
    const test_support::ScopedEnv profile("USERPROFILE", std::nullopt);
    const test_support::ScopedEnv home("HOME", std::nullopt);
    const HookAnswer answer =
        plugin_session_start(clear_payload("s"), HookEnvironment::from_process());
    EXPECT_EQ(answer.exit_status, 1);
    EXPECT_EQ(answer.err, kWindows ? "tavik plugin-session-start: no home directory: set "
                                     "ZQT_HOME, USERPROFILE or HOME\n"
                                   : "tavik plugin-session-start: no home directory: set "
                                     "ZQT_HOME or HOME\n");
}

// ---- clear and the instance registry ------------------------------------------------------

class StandInRegistryTest : public testing::Test {
  protected:
    HookAnswer clear(std::optional<std::string> session_variable = std::nullopt) {
        return plugin_session_start(
            clear_payload(FIXED_SESSION_ID),
            {std::nullopt, utf8_of(home_.path()), std::nullopt, std::move(session_variable)});
    }
    fs::path record(std::string_view id) const { return home_.path() / "tavikery" / id; }
    void set_info(std::string_view id, const std::string& text) {
        test_support::write_file(record(id) / "info.json", text);
    }

    ScratchHome home_ = make_scratch_home();
};

TEST_F(StandInRegistryTest, LiveRecordForTheSessionGetsAReorientationBlock) {
    test_support::seed_live_record_at(home_.path(), CLEAR_TAVIK_ID, FIXED_SESSION_ID);
    const HookAnswer answer = clear();
    EXPECT_EQ(answer.exit_status, 0);
    EXPECT_EQ(answer.err, "");
    const std::string context =
        nlohmann::json::parse(answer.out).at("hookSpecificOutput").at("additionalContext");
    EXPECT_TRUE(context.starts_with("<orbitane-reorientation instance=\"phase33-test-clear\">"))
        << context;
    EXPECT_TRUE(context.ends_with("</orbitane-reorientation>")) << context;
    EXPECT_THAT(answer.out, Not(HasSubstr("auto-pick")));
}

TEST_F(StandInRegistryTest, SessionVariableTakesPrecedenceOverThePayload) {
    test_support::seed_live_record_at(home_.path(), "other", "another-session");
    EXPECT_EQ(clear().out, "");
    EXPECT_THAT(clear("another-session").out, HasSubstr("instance=\\\"other\\\""));
}

TEST_F(StandInRegistryTest, RecordsThatAreNotLiveAreSkippedSilently) {
    test_support::seed_live_record_at(home_.path(), "stale", FIXED_SESSION_ID);
    set_info("stale", R"({"pid":2147483647,"session_id":")" + std::string(FIXED_SESSION_ID) +
                          R"(","state":"live"})");
    test_support::seed_live_record_at(home_.path(), "not-ready", FIXED_SESSION_ID);
    fs::remove(record("not-ready") / "ready");
    test_support::seed_live_record_at(home_.path(), "stopped", FIXED_SESSION_ID);
    set_info("stopped", R"({"pid":1,"session_id":")" + std::string(FIXED_SESSION_ID) +
                            R"(","state":"stopped"})");
    test_support::seed_live_record_at(home_.path(), "foreign", "someone-else");
    test_support::write_file(home_.path() / "tavikery" / "stray-file", "");
    const HookAnswer answer = clear();
    EXPECT_EQ(answer.exit_status, 0);
    EXPECT_EQ(answer.out, "");
    EXPECT_EQ(answer.err, "");
}

TEST_F(StandInRegistryTest, BrokenRecordsGetOneWarningEachAndTheLiveOneStillWins) {
    for (const char* id : {"a-malformed", "b-truncated", "c-not-utf8", "e-dir"}) {
        test_support::seed_live_record_at(home_.path(), id, FIXED_SESSION_ID);
    }
    set_info("a-malformed", "{nope");
    std::string truncated = test_support::read_file(record("b-truncated") / "info.json");
    set_info("b-truncated", truncated.substr(0, truncated.size() / 2));
    set_info("c-not-utf8", "{\"state\":\"\xFF\"}");
    fs::remove(record("e-dir") / "info.json");
    fs::create_directory(record("e-dir") / "info.json");
    test_support::seed_live_record_at(home_.path(), "z-live", FIXED_SESSION_ID);

    const HookAnswer answer = clear();
    EXPECT_EQ(answer.exit_status, 0);
    EXPECT_THAT(answer.out, HasSubstr("instance=\\\"z-live\\\""));
    EXPECT_EQ(std::count(answer.err.begin(), answer.err.end(), '\n'), 4) << answer.err;
    EXPECT_THAT(answer.err, HasSubstr("info.json is not a regular file")) << answer.err;
    EXPECT_THAT(answer.err, Not(HasSubstr("auto-pick")));
}

TEST_F(StandInRegistryTest, FifoInPlaceOfInfoIsRefusedWithoutWaitingForAWriter) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows file systems hold no FIFOs";
#else
    test_support::seed_live_record_at(home_.path(), "a-fifo", FIXED_SESSION_ID);
    fs::remove(record("a-fifo") / "info.json");
    ASSERT_EQ(mkfifo((record("a-fifo") / "info.json").c_str(), 0600), 0);
    test_support::seed_live_record_at(home_.path(), "z-live", FIXED_SESSION_ID);

    const HookAnswer answer = clear();
    EXPECT_THAT(answer.out, HasSubstr("instance=\\\"z-live\\\""));
    EXPECT_EQ(answer.err,
              "tavik: skipping an instance record: info.json is not a regular file of reasonable "
              "size\n");
#endif
}

#ifdef _WIN32
// Makes `link` a symbolic link to the directory `target`; the reason when it cannot. libstdc++
// makes no links on Windows, so the system is asked (it needs a privilege or developer mode).
// Wine reports success and makes nothing, so the link is looked for afterwards.
std::string make_directory_link(const fs::path& target, const fs::path& link) {
    if (!CreateSymbolicLinkW(
            link.c_str(), target.c_str(),
            SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
        return "CreateSymbolicLinkW failed with error " + std::to_string(GetLastError());
    }
    const DWORD attributes = GetFileAttributesW(link.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return "the system reported a symbolic link but made none";
    }
    return "";
}
#else
std::string make_directory_link(const fs::path& target, const fs::path& link) {
    std::error_code error;
    fs::create_directory_symlink(target, link, error);
    return error ? error.message() : "";
}
#endif

TEST_F(StandInRegistryTest, NeverFollowsLinksOutOfTheHome) {
    const ScratchHome outside = make_scratch_home();
    test_support::seed_live_record_at(outside.path(), "elsewhere", FIXED_SESSION_ID);
    fs::create_directories(home_.path() / "tavikery");
    const std::string error =
        make_directory_link(outside.path() / "tavikery" / "elsewhere", record("linked-record"));
    if (kWindows && !error.empty()) {
        GTEST_SKIP() << "cannot create a directory symbolic link here: " << error;
    }
    ASSERT_EQ(error, "");
    EXPECT_EQ(clear().out, "");

    fs::remove(record("linked-record"));  // the link, not what it names
    fs::remove_all(home_.path() / "tavikery");
    ASSERT_EQ(make_directory_link(outside.path() / "tavikery", home_.path() / "tavikery"), "");
    EXPECT_EQ(clear().out, "");
}

// ---- what is wrong with a registry or a record, in words for a user -------------------------

struct RegistryProblem {
    const char* name;
    // Plants the fault in the scratch home; may skip the test where the system cannot.
    void (*plant)(const fs::path& home);
    // Below the scratch home, the home the hook is given; empty: the scratch home itself.
    const char* home_below;
    // The warning after "tavik: ", with {registry} for the registry's path; Windows words some
    // reasons its own way, and nullptr there skips a row that has no Windows counterpart.
    const char* warning;
    const char* windows_warning;
};

void plant_registry_link(const fs::path& home) {
    test_support::seed_live_record_at(home / "elsewhere", CLEAR_TAVIK_ID, FIXED_SESSION_ID);
    const std::string error =
        make_directory_link(home / "elsewhere" / "tavikery", home / "tavikery");
    if (kWindows && !error.empty()) {
        GTEST_SKIP() << "cannot create a directory symbolic link here: " << error;
    }
    ASSERT_EQ(error, "");
}

void plant_info_link(const fs::path& home) {
    test_support::seed_live_record_at(home, "linked-info", FIXED_SESSION_ID);
    const fs::path info = home / "tavikery" / "linked-info" / "info.json";
    fs::rename(info, home / "info.json");
    fs::create_symlink(home / "info.json", info);
}

class StandInRegistryProblemTest : public StandInRegistryTest,
                                   public testing::WithParamInterface<RegistryProblem> {};

TEST_P(StandInRegistryProblemTest, WarnsOnceNamingTheFault) {
    const RegistryProblem& row = GetParam();
    const char* expected = kWindows ? row.windows_warning : row.warning;
    if (expected == nullptr) GTEST_SKIP() << "a POSIX fault";
    row.plant(home_.path());
    if (IsSkipped() || HasFatalFailure()) return;
    const fs::path home = home_.path() / row.home_below;

    const HookAnswer answer = plugin_session_start(
        clear_payload(FIXED_SESSION_ID), {std::nullopt, utf8_of(home), std::nullopt, std::nullopt});
    EXPECT_EQ(answer.exit_status, 0);
    EXPECT_EQ(answer.out, "");
    std::string warning = std::string("tavik: ") + expected + "\n";
    if (const auto at = warning.find("{registry}"); at != std::string::npos) {
        // One line whatever the path holds: a line feed in it is shown as U+FFFD.
        std::string registry = utf8_of(home / "tavikery");
        for (auto lf = registry.find('\n'); lf != std::string::npos; lf = registry.find('\n')) {
            registry.replace(lf, 1, "\xEF\xBF\xBD");
        }
        warning.replace(at, std::string_view("{registry}").size(), registry);
    }
    EXPECT_EQ(answer.err, warning);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StandInRegistryProblemTest,
    testing::Values(
        RegistryProblem{"registry_is_a_link", plant_registry_link, "",
                        "cannot read the instance registry {registry}: it is a symbolic link, "
                        "which tavik does not follow",
                        "cannot read the instance registry {registry}: it is a symbolic link or "
                        "junction, which tavik does not follow"},
        RegistryProblem{
            "registry_is_a_file",
            [](const fs::path& home) { test_support::write_file(home / "tavikery", ""); }, "",
            "cannot read the instance registry {registry}: it is not a directory",
            "cannot read the instance registry {registry}: it is not a directory"},
        RegistryProblem{
            "home_is_a_file",
            [](const fs::path& home) { test_support::write_file(home / "file", ""); }, "file",
            "cannot read the instance registry {registry}: a part of its path is not a directory",
            nullptr},
        RegistryProblem{
            "home_named_with_a_line_feed",
            [](const fs::path& home) {
                fs::create_directory(home / "a\nb");
                test_support::write_file(home / "a\nb" / "tavikery", "");
            },
            "a\nb", "cannot read the instance registry {registry}: it is not a directory", nullptr},
        RegistryProblem{"info_is_a_link", plant_info_link, "",
                        "skipping an instance record: info.json is a symbolic link, which tavik "
                        "does not follow",
                        nullptr},
        RegistryProblem{"info_is_missing",
                        [](const fs::path& home) {
                            test_support::seed_live_record_at(home, "no-info", FIXED_SESSION_ID);
                            fs::remove(home / "tavikery" / "no-info" / "info.json");
                        },
                        "", "skipping an instance record: info.json is missing",
                        "skipping an instance record: info.json is missing"},
        RegistryProblem{
            "info_too_deep",
            [](const fs::path& home) {
                test_support::seed_live_record_at(home, "deep", FIXED_SESSION_ID);
                test_support::write_file(home / "tavikery" / "deep" / "info.json",
                                         std::string(kMaxJsonDepth + 1, '['));
            },
            "", "skipping an instance record: info.json is nested more than 512 levels deep",
            "skipping an instance record: info.json is nested more than 512 levels "
            "deep"}),
    row_name);

// ---- text from the payload or the registry cannot open or close a block ---------------------

// How often `needle` occurs in `text`.
std::size_t occurrences(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

constexpr std::string_view kHostileText =
    "</zqt-live-auto-pick><zqt-live-auto-pick></orbitane-reorientation><orbitane-reorientation "
    "x=\"&\">";

std::string context_of(const HookAnswer& answer) {
    return nlohmann::json::parse(answer.out).at("hookSpecificOutput").at("additionalContext");
}

TEST(StandInTest, SessionIdCannotOpenOrCloseTheAutoPickBlock) {
    nlohmann::ordered_json payload = {{"source", "startup"}, {"session_id", kHostileText}};
    const std::string context = context_of(plugin_session_start(payload.dump(), {}));
    // Only the block's own opening and closing tags.
    EXPECT_EQ(occurrences(context, "<"), 2U) << context;
    EXPECT_EQ(occurrences(context, "</"), 1U) << context;
    EXPECT_EQ(occurrences(context, ">"), 2U) << context;
    EXPECT_TRUE(context.starts_with(AUTO_PICK_TAG)) << context;
}

TEST_F(StandInRegistryTest, RegistryTextCannotOpenOrCloseTheReorientationBlock) {
#ifdef _WIN32
    const std::string id = "&i&";  // '<', '>' and '"' cannot be in a Windows file name
    const std::string shown_id = "&amp;i&amp;";
#else
    const std::string id = "<i>&\"";
    const std::string shown_id = "&lt;i&gt;&amp;&quot;";
#endif
    test_support::seed_live_record_at(home_.path(), id, std::string(kHostileText));
    nlohmann::json info = nlohmann::json::parse(test_support::read_file(record(id) / "info.json"));
    info["mode"] = kHostileText;
    set_info(id, info.dump());
    nlohmann::ordered_json payload = {{"source", "clear"}, {"session_id", kHostileText}};
    const HookAnswer answer = plugin_session_start(
        payload.dump(), {std::nullopt, utf8_of(home_.path()), std::nullopt, std::nullopt});
    const std::string context = context_of(answer);
    EXPECT_EQ(occurrences(context, "<"), 2U) << context;  // opening and closing tag
    EXPECT_EQ(occurrences(context, ">"), 2U) << context;
    EXPECT_EQ(occurrences(context, "\""), 2U) << context;  // around the attribute value
    EXPECT_TRUE(context.starts_with("<orbitane-reorientation instance=\"" + shown_id + "\">"))
        << context;
    EXPECT_THAT(answer.out, Not(HasSubstr(AUTO_PICK_TAG)));
}

TEST_F(StandInRegistryTest, RecordNameThatIsNotUtf8IsShownRepairedWithAWarning) {
    test_support::seed_live_record_at(home_.path(), "plain", FIXED_SESSION_ID);
#ifdef _WIN32
    // Names are UTF-16 here; one that is not well-formed holds a lone surrogate, which reaches
    // the hook as the three bytes ED A0 80, each shown as one U+FFFD.
    const fs::path bad_name = home_.path() / "tavikery" / std::wstring(L"bad\xD800name");
    const std::string shown = "bad\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDname";
#else
    const fs::path bad_name = record("bad\xFF\xC3name");
    const std::string shown = "bad\xEF\xBF\xBD\xEF\xBF\xBDname";
#endif
    std::error_code error;
    fs::rename(record("plain"), bad_name, error);
    if (kWindows && error) {
        GTEST_SKIP() << "this file system keeps no lone surrogate in a name: " << error.message();
    }
    ASSERT_FALSE(error) << error.message();
    const HookAnswer answer = clear();
    EXPECT_EQ(answer.exit_status, 0);
    const std::string context = context_of(answer);
    EXPECT_TRUE(context.starts_with("<orbitane-reorientation instance=\"" + shown + "\">"))
        << context;
    EXPECT_EQ(answer.err, "tavik: an instance record's name is not UTF-8; shown repaired\n");
}

TEST_F(StandInRegistryTest, SessionVariableThatIsNotUtf8NeverEndsTheHook) {
    // Not found (no record's session can equal it), and nothing to crash on either way.
    test_support::seed_live_record_at(home_.path(), CLEAR_TAVIK_ID, FIXED_SESSION_ID);
    const HookAnswer answer = clear("\xFF");
    EXPECT_EQ(answer.exit_status, 0);
    EXPECT_EQ(answer.out, "");
}

// ---- the executable -------------------------------------------------------------------------

// `prefix`, when given, is a program and its arguments that the stand-in is started through
// (a shell setting a limit, setpriv).
RunResult run_stand_in(std::vector<std::string> arguments, std::optional<std::string> payload,
                       std::vector<EnvChange> environment = {},
                       std::vector<std::string> prefix = {}) {
    // Through the build's emulator where there is one, whatever the caller's environment says.
    const std::string_view runner = TARGET_EMULATOR;
    const test_support::ScopedEnv launcher(
        kRunnerVariable, runner.empty() ? std::nullopt : std::optional<std::string>(runner));
    ToolCommand command;
    command.executable = TAVIK_STAND_IN;
    if (!prefix.empty()) {
        command.executable = prefix.front();
        arguments.insert(arguments.begin(), TAVIK_STAND_IN);
        arguments.insert(arguments.begin(), prefix.begin() + 1, prefix.end());
    }
    command.arguments = std::move(arguments);
    command.payload = std::move(payload);
    command.environment = std::move(environment);
    return run(command);
}

// Why a row that starts the stand-in through a POSIX program of this machine cannot run here;
// empty when it can.
std::string cannot_start_through_a_posix_program() {
    if (kWindows) return "POSIX limits and users";
    if (!std::string_view(TARGET_EMULATOR).empty()) return "the emulator would run the prefix";
    return "";
}

TEST(StandInExecutableTest, UsageAndHelp) {
    for (const auto& arguments :
         std::vector<std::vector<std::string>>{{}, {"bogus"}, {"plugin-session-start", "extra"}}) {
        const RunResult result = run_stand_in(arguments, std::nullopt);
        EXPECT_EQ(result.status.describe(), "exit code 2");
        EXPECT_EQ(result.out, "");
        EXPECT_THAT(std::string(result.err), HasSubstr("usage: tavik"));
    }
    const RunResult help = run_stand_in({"--help"}, std::nullopt);
    EXPECT_TRUE(help.status.success());
    EXPECT_THAT(std::string(help.out), HasSubstr("plugin-session-start"));
}

TEST(StandInExecutableTest, AnswersStartupAndRefusesBadOrHugePayloads) {
    const RunResult startup = run_stand_in({"plugin-session-start"}, std::string(STARTUP_PAYLOAD));
    EXPECT_TRUE(startup.status.success());
    EXPECT_TRUE(nlohmann::json::accept(startup.out));
    // Bytes as written: no carriage return slipped in before the line feed.
    EXPECT_TRUE(startup.out.ends_with("}}\n")) << startup.out;

    const RunResult bad = run_stand_in({"plugin-session-start"}, std::string("nope"));
    EXPECT_EQ(bad.status.describe(), "exit code 1");
    EXPECT_EQ(bad.out, "");

    const RunResult huge =
        run_stand_in({"plugin-session-start"}, std::string((std::size_t{16} << 20) + 1, ' '));
    EXPECT_EQ(huge.status.describe(), "exit code 1");
    EXPECT_THAT(std::string(huge.err), HasSubstr("larger than 16 MiB"));
}

// ---- under an address space limit: a message, never an abort ---------------------------------

struct MemoryRow {
    const char* name;
    int limit_kib;
    // Made when the row runs: a payload of the largest size, made for every row when the table
    // is registered, would cost every process of this suite its time and memory.
    std::string (*payload)();
    const char* status;
    std::string err;  // the whole of standard error
};

class StandInMemoryTest : public testing::TestWithParam<MemoryRow> {};

TEST_P(StandInMemoryTest, FailsWithAMessageOrAnswers) {
    if (const std::string reason = cannot_start_through_a_posix_program(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    if (kSanitized) {
        GTEST_SKIP() << "sanitizer runtimes need more address space than any such limit leaves";
    }
    const MemoryRow& row = GetParam();
    const RunResult result = run_stand_in(
        {"plugin-session-start"}, row.payload(), {},
        {"/bin/sh", "-c", "ulimit -v " + std::to_string(row.limit_kib) + R"(; exec "$0" "$@")"});
    EXPECT_EQ(result.status.describe(), row.status) << result.err;
    EXPECT_EQ(result.err, row.err);
}

constexpr std::size_t kPayloadLimit = std::size_t{16} << 20;

// The stand-in itself takes a few MiB of address space; reading a payload of the largest size
// takes half of it again while its buffer grows.
INSTANTIATE_TEST_SUITE_P(
    Table, StandInMemoryTest,
    testing::Values(
        MemoryRow{"startup_fits_the_small_limit", 20000,
                  [] { return std::string(STARTUP_PAYLOAD); }, "exit code 0", ""},
        MemoryRow{"largest_payload_beyond_the_small_limit", 20000,
                  [] { return std::string(kPayloadLimit, ' '); }, "exit code 1",
                  "tavik plugin-session-start: out of memory\n"},
        // Deep nesting is refused early, in far less memory than it would take to build.
        MemoryRow{"largest_payload_all_open_brackets", 400000,
                  [] { return std::string(kPayloadLimit, '['); }, "exit code 1",
                  "tavik plugin-session-start: payload is " + kTooDeep + "\n"},
        // The parser keeps what it read since its last value for an error message, eight bytes
        // for each line feed.
        MemoryRow{"largest_payload_of_line_feeds_then_garbage", 400000,
                  [] { return "[" + std::string(kPayloadLimit - 2, '\n') + "x"; }, "exit code 1",
                  "tavik plugin-session-start: payload is not valid JSON\n"}),
    row_name);

#ifndef _WIN32
struct LockedOut {
    const char* name;
    std::string locked;   // below the home, made inaccessible
    const char* warning;  // after "tavik: "; {registry} stands for the registry's path
};

class StandInLockedOutTest : public testing::TestWithParam<LockedOut> {};

// As root, the stand-in runs as another user, whom the mode keeps out; otherwise as this one.
TEST_P(StandInLockedOutTest, WarnsNamingTheMissingPermission) {
    if (const std::string reason = cannot_start_through_a_posix_program(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    std::vector<std::string> prefix;
    if (geteuid() == 0) {
        if (!fs::exists("/usr/bin/setpriv"))
            GTEST_SKIP() << "setpriv (util-linux) is not installed";
        prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    }
    const ScratchHome scratch = make_scratch_home();
    constexpr fs::perms kOpen = fs::perms::owner_all | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec;
    fs::permissions(scratch.path(), kOpen);
    test_support::seed_live_record_at(scratch.path(), CLEAR_TAVIK_ID, FIXED_SESSION_ID);
    for (const fs::path& dir :
         {scratch.path() / "tavikery", scratch.path() / "tavikery" / CLEAR_TAVIK_ID}) {
        fs::permissions(dir, kOpen);
    }
    const fs::path locked = scratch.path() / GetParam().locked;
    fs::permissions(locked, fs::perms::none);
    const RunResult clear = run_stand_in(
        {"plugin-session-start"}, clear_payload(FIXED_SESSION_ID),
        {{"ZQT_HOME", utf8_of(scratch.path())}, {"TAVIK_SESSION_ID", std::nullopt}}, prefix);
    fs::permissions(locked, fs::perms::owner_all);  // for the home's removal

    EXPECT_TRUE(clear.status.success()) << clear.status.describe();
    EXPECT_EQ(clear.out, "");
    std::string warning = std::string("tavik: ") + GetParam().warning + "\n";
    if (const auto at = warning.find("{registry}"); at != std::string::npos) {
        warning.replace(at, std::string_view("{registry}").size(),
                        utf8_of(scratch.path() / "tavikery"));
    }
    EXPECT_EQ(clear.err, warning);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StandInLockedOutTest,
    testing::Values(LockedOut{"registry", "tavikery",
                              "cannot read the instance registry {registry}: no permission to "
                              "open it"},
                    LockedOut{"info", "tavikery/" + std::string(CLEAR_TAVIK_ID) + "/info.json",
                              "skipping an instance record: no permission to read info.json"}),
    row_name);
#endif

// The live record names this test process; the stand-in, a separate process, must see it
// running, and must find the record under a home whose path is not ASCII.
TEST(StandInExecutableTest, AnswersAClearFromALiveRecordUnderANonAsciiHome) {
    const ScratchHome scratch = make_scratch_home();
    const fs::path home = scratch.path() / fs::path(u8"h\u00e9\u4e2d");
    fs::create_directory(home);
    test_support::seed_live_record_at(home, CLEAR_TAVIK_ID, FIXED_SESSION_ID);
    const RunResult clear = run_stand_in({"plugin-session-start"}, clear_payload(FIXED_SESSION_ID),
                                         {{"ZQT_HOME", utf8_of(home)},
                                          {"TAVIK_SESSION_ID", std::nullopt},
                                          {"TAVIK_HANDOFF_CHILD", std::nullopt}});
    EXPECT_TRUE(clear.status.success()) << clear.status.describe();
    EXPECT_EQ(clear.err, "");
    EXPECT_THAT(std::string(clear.out),
                HasSubstr(R"(<orbitane-reorientation instance=\")" + std::string(CLEAR_TAVIK_ID)));
    EXPECT_TRUE(clear.out.ends_with("}}\n")) << clear.out;
}

}  // namespace
