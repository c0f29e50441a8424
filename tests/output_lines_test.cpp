#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "test_support.hpp"
#include "tool_command.hpp"

using namespace auto_pick;

namespace {

using test_support::PrintTo;
using test_support::row_name;

constexpr const char* kCandidate = R"({"hookSpecificOutput":"<zqt-live-auto-pick>"})";

struct LineCase {
    const char* name;
    std::string output;
    // nullopt means that no single line holds both markers. Otherwise the match is byte for byte:
    // a line ending in "\r\r\n" loses one "\r" and keeps the other, and a last line with no line
    // feed keeps its "\r".
    std::optional<std::string> expected;
};

// Names the row in test listings instead of dumping its bytes.
class CandidateLineTest : public testing::TestWithParam<LineCase> {};

TEST_P(CandidateLineTest, SelectsFirstLineWithBothMarkers) {
    const LineCase& c = GetParam();
    const auto line = first_auto_pick_candidate(c.output);
    // A mismatch ends the test here, so c.expected is dereferenced below only when it holds a
    // value.
    ASSERT_EQ(line.has_value(), c.expected.has_value());
    if (line) {
        EXPECT_EQ(*line, *c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CandidateLineTest,
    testing::Values(
        LineCase{"empty", "", std::nullopt},
        LineCase{"only_envelope", "hookSpecificOutput\n", std::nullopt},
        LineCase{"only_tag", "zqt-live-auto-pick\n", std::nullopt},
        LineCase{"markers_on_separate_lines", "hookSpecificOutput\nzqt-live-auto-pick\n",
                 std::nullopt},
        LineCase{"single_final_line", kCandidate, kCandidate},
        LineCase{"match_on_second_line",
                 std::string("noise hookSpecificOutput\n") + kCandidate + "\n", kCandidate},
        LineCase{"first_of_two",
                 std::string("A hookSpecificOutput zqt-live-auto-pick\nB "
                             "hookSpecificOutput zqt-live-auto-pick\n"),
                 "A hookSpecificOutput zqt-live-auto-pick"},
        LineCase{"crlf_dropped", std::string(kCandidate) + "\r\n", kCandidate},
        LineCase{"only_one_cr_dropped", std::string(kCandidate) + "\r\r\n",
                 std::string(kCandidate) + "\r"},
        LineCase{"markers_in_either_order", "zqt-live-auto-pick, then hookSpecificOutput\n",
                 "zqt-live-auto-pick, then hookSpecificOutput"},
        LineCase{"final_line_keeps_cr", std::string("x\n") + kCandidate + "\r",
                 std::string(kCandidate) + "\r"},
        LineCase{"inner_cr_kept", "hookSpecificOutput\rzqt-live-auto-pick\r\n",
                 "hookSpecificOutput\rzqt-live-auto-pick"},
        LineCase{"empty_lines_skipped", std::string("\n\r\n\n") + kCandidate, kCandidate}),
    row_name);

}  // namespace
