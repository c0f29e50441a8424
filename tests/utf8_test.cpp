#include <gtest/gtest.h>

#include <string>

#include "test_support.hpp"
#include "utf8.hpp"

namespace {

using test_support::PrintTo;
using test_support::row_name;

constexpr const char* R = "\xEF\xBF\xBD";  // U+FFFD

// A row whose input equals its expected text counts as valid, which turns on the check that
// decode() did not copy.
struct DecodeCase {
    const char* name;
    std::string input;
    std::string expected;
};

// Names the row in test listings instead of dumping its bytes.
std::string rep(int n) {
    // Builds n replacement characters in a row, one for each ill-formed subpart the row expects.
    std::string s;
    for (int i = 0; i < n; ++i) s += R;
    return s;
}

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, ReplacesEachMaximalIllFormedSubpart) {
    const DecodeCase& c = GetParam();
    std::string decoded = "<";
    utf8::append_repaired(decoded, c.input);
    EXPECT_EQ(decoded, "<" + c.expected);
    EXPECT_TRUE(utf8::is_valid(decoded));
    EXPECT_EQ(utf8::is_valid(c.input), c.input == c.expected);
}

// 40 bytes fill more than one 32-byte block and, in the scalar path, take two 16-byte steps and
// then 8 single ones.
const std::string kLong(40, 'x');

// The counts follow from where a sequence breaks. In E0 80 AF the 80 is not allowed after E0, so
// each byte stands alone and gives three replacements. F0 9F 98 is a correct beginning that merely
// stops, so it gives one.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeTest,
    testing::Values(
        DecodeCase{"empty", "", ""}, DecodeCase{"ascii", "hello\r\n", "hello\r\n"},
        DecodeCase{"two_byte", "caf\xC3\xA9", "caf\xC3\xA9"},
        DecodeCase{"three_byte", "\xE2\x82\xAC", "\xE2\x82\xAC"},
        DecodeCase{"four_byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        DecodeCase{"highest_scalar", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        DecodeCase{"lone_continuation", "\x80", rep(1)},
        DecodeCase{"two_continuations", "a\xBF\x80z", "a" + rep(2) + "z"},
        DecodeCase{"never_a_lead", "\xFF\xFE", rep(2)},
        DecodeCase{"overlong_two_byte", "\xC0\xAF", rep(2)},
        DecodeCase{"overlong_three_byte", "\xE0\x80\xAF", rep(3)},
        DecodeCase{"overlong_four_byte", "\xF0\x8F\xBF\xBF", rep(4)},
        DecodeCase{"surrogate", "\xED\xA0\x80", rep(3)},
        DecodeCase{"beyond_max", "\xF4\x90\x80\x80", rep(4)},
        DecodeCase{"f5_lead", "\xF5\x80\x80\x80", rep(4)},
        DecodeCase{"truncated_at_end_2", "ok\xC3", "ok" + rep(1)},
        DecodeCase{"truncated_at_end_3", "\xE2\x82", rep(1)},
        DecodeCase{"truncated_at_end_4", "\xF0\x9F\x98", rep(1)},
        DecodeCase{"truncated_before_ascii", "\xF0\x9F\x98!", rep(1) + "!"},
        DecodeCase{"truncated_before_lead", "\xE2\x82\xE2\x82\xAC", rep(1) + "\xE2\x82\xAC"},
        // The Unicode Standard's own example of substituting maximal subparts.
        DecodeCase{"standard_example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
                   "a" + rep(3) + "b" + rep(1) + "c" + rep(2) + "d"},
        DecodeCase{"bad_after_fast_path", kLong + "\x80" + kLong, kLong + rep(1) + kLong}),
    row_name);

TEST(Utf8Test, ValidPrefixStopsAtFirstIllFormedByte) {
    // abc is three bytes and C3 A9 two more. The next C3 lacks its continuation, so the prefix
    // ends before that lead and not before the z.
    EXPECT_EQ(utf8::valid_prefix_length("abc\xC3\xA9\xC3z"), 5U);
    EXPECT_EQ(utf8::valid_prefix_length(kLong + "\xE2\x82\xAC"), kLong.size() + 3);
}

}  // namespace
