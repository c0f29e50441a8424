#include "case_fixture.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "test_support.hpp"
#include "tool_command.hpp"

using namespace auto_pick;

namespace {

// An empty word needs '' or the shell would drop the argument; in it's, the quote closes, an
// escaped one follows, and quoting reopens.
TEST(ShellQuoteTest, QuotesOnlyWhatTheShellWouldChange) {
    const struct {
        std::string word;
        std::string quoted;
    } rows[] = {
        {"/tmp/auto_pick-1/tavik", "/tmp/auto_pick-1/tavik"},
        {"plugin-session-start", "plugin-session-start"},
        {"", "''"},
        {"two words", "'two words'"},
        {"it's", R"('it'\''s')"},
        {"$HOME", "'$HOME'"},
        {"~", "'~'"},
        {"a\nb", "'a\nb'"},
        {"*", "'*'"},
    };
    for (const auto& row : rows) EXPECT_EQ(shell_quote(row.word), row.quoted) << row.word;
}

TEST(CommandLineTest, LauncherWordsFirstThenTheToolAndItsArguments) {
    ToolCommand command;
    command.executable = "/build dir/tavik";
    command.arguments = {"plugin-session-start"};
    EXPECT_EQ(command_line(command, {}), "'/build dir/tavik' plugin-session-start");
    // The launcher's double space comes out single because the prefix is split into words before
    // joining.
    EXPECT_EQ(command_line(command, launcher_prefix("qemu-aarch64  -L /sysroot")),
              "qemu-aarch64 -L /sysroot '/build dir/tavik' plugin-session-start");
}

TEST(EnvironmentChangesTest, OneShellCommandPerChangeInOrder) {
    // Order matters for the repeated name: unset after export would lose the 1. nullopt unsets,
    // while "" exports an empty value.
    const std::vector<EnvChange> changes = {{"ZQT_HOME", "/tmp/h"},
                                            {"TAVIK_HANDOFF_CHILD", std::nullopt},
                                            {"TAVIK_HANDOFF_CHILD", "1"},
                                            {"EMPTY", ""}};
    EXPECT_EQ(environment_changes(changes),
              "export ZQT_HOME=/tmp/h\nunset TAVIK_HANDOFF_CHILD\nexport TAVIK_HANDOFF_CHILD=1\n"
              "export EMPTY=''");
}

}  // namespace

// A stream shows whole up to kShownWhole bytes; past it, its two ends with the count between,
// each end cut at a character's start, and where the whole stream is.
TEST(ShownStreamTest, ShowsAFloodByItsEndsAndTheCountBetween) {
    const std::string e_acute = "\xC3\xA9";
    // A two-byte character straddling the head's cut, one straddling the tail's.
    std::string straddling(kShownEnd - 1, 'h');
    straddling += e_acute + std::string(kShownWhole, 'm') + e_acute;
    straddling += std::string(kShownEnd - 1, 't');
    // Not shown: the first character and the middle.
    const std::string cut_count = std::to_string(e_acute.size() + kShownWhole);
    const struct {
        const char* name;
        std::string bytes;
        const char* keep;  // TAVIK_KEEP_FAILED_HOMES
        std::string shown;
    } rows[] = {
        {"whole", std::string(kShownWhole, 'w'), nullptr, std::string(kShownWhole, 'w')},
        {"one_past", std::string(kShownWhole + 1, 'o'), nullptr,
         std::string(kShownEnd, 'o') +
             "\n[... 1 bytes not shown; TAVIK_KEEP_FAILED_HOMES=1 keeps them all ...]\n" +
             std::string(kShownEnd, 'o')},
        {"kept", std::string(kShownWhole + 2, 'k'), "1",
         std::string(kShownEnd, 'k') + "\n[... 2 bytes not shown; the kept home holds all " +
             std::to_string(kShownWhole + 2) + " in its file stdout ...]\n" +
             std::string(kShownEnd, 'k')},
        {"cut_at_characters", straddling, nullptr,
         std::string(kShownEnd - 1, 'h') + "\n[... " + cut_count +
             " bytes not shown; TAVIK_KEEP_FAILED_HOMES=1 keeps them all ...]\n" + e_acute +
             std::string(kShownEnd - 1, 't')},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const test_support::ScopedEnv keep(
            kKeepFailedHomesVariable,
            row.keep ? std::optional<std::string>(row.keep) : std::nullopt);
        std::string message;
        append_shown(message, row.bytes, "stdout");
        EXPECT_TRUE(message == row.shown) << message.size() << " bytes, not " << row.shown.size();
    }
}
