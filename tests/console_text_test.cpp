#include <gtest/gtest.h>

#include <string>

#include "case_failure.hpp"
#include "test_support.hpp"

using namespace auto_pick;

namespace {

using test_support::PrintTo;
using test_support::row_name;

struct EscapeRow {
    const char* name;
    std::string text;
    std::string to_a_file;  // what a pipe or a file is given
    std::string to_a_terminal;
};

class EscapedControlsTest : public testing::TestWithParam<EscapeRow> {};

TEST_P(EscapedControlsTest, EscapesWhatTheConsoleCannotShowSafely) {
    const EscapeRow& row = GetParam();
    EXPECT_EQ(escaped_controls(row.text, false), row.to_a_file);
    EXPECT_EQ(escaped_controls(row.text, true), row.to_a_terminal);
}

INSTANTIATE_TEST_SUITE_P(
    Console, EscapedControlsTest,
    testing::Values(
        EscapeRow{"plain_text_and_layout", "a\tb\nc \xC3\xA9", "a\tb\nc \xC3\xA9",
                  "a\tb\nc \xC3\xA9"},
        EscapeRow{"nul_as_googletest_shows_it", std::string("a\0b", 3), "a\\0b", "a\\0b"},
        EscapeRow{"escape_and_bell_everywhere", "\x1b[2K\x07", "\\x1b[2K\\x07", "\\x1b[2K\\x07"},
        EscapeRow{"carriage_return_on_a_terminal", "x\r", "x\r", "x\\r"},
        EscapeRow{"del_on_a_terminal", "x\x7f", "x\x7f", "x\\x7f"},
        EscapeRow{"c1_controls_on_a_terminal",
                  "\xC2\x9B"
                  "2K\xC2\x80",
                  "\xC2\x9B"
                  "2K\xC2\x80",
                  "\\u009b2K\\u0080"},
        // Latin-1 letters and signs and a no-break space are text, not controls.
        EscapeRow{"latin1_letters_and_signs_stay", "\xC2\xB0\xC2\xA3\xC2\xA0\xC3\xBF",
                  "\xC2\xB0\xC2\xA3\xC2\xA0\xC3\xBF", "\xC2\xB0\xC2\xA3\xC2\xA0\xC3\xBF"},
        // A lone 0xC2 at the end, or before a byte that makes no C1 control, is left as it is.
        EscapeRow{"cut_sequences_stay", "\xC2", "\xC2", "\xC2"}),
    row_name);

}  // namespace
