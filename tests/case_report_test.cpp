#include "case_report.hpp"

#include <gtest/gtest.h>

#include <string>

#include "run_settings.hpp"

using namespace auto_pick;

namespace {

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
    EXPECT_EQ(command_line(command, launcher_prefix("qemu-aarch64  -L /sysroot")),
              "qemu-aarch64 -L /sysroot '/build dir/tavik' plugin-session-start");
}

TEST(EnvironmentChangesTest, OneShellCommandPerChangeInOrder) {
    const std::vector<EnvChange> changes = {{"ZQT_HOME", "/tmp/h"},
                                            {"TAVIK_HANDOFF_CHILD", std::nullopt},
                                            {"TAVIK_HANDOFF_CHILD", "1"},
                                            {"EMPTY", ""}};
    EXPECT_EQ(environment_changes(changes),
              "export ZQT_HOME=/tmp/h\nunset TAVIK_HANDOFF_CHILD\nexport TAVIK_HANDOFF_CHILD=1\n"
              "export EMPTY=''");
}

}  // namespace
