#include <gtest/gtest.h>

#include <string>

#include "report_files.hpp"
#include "test_support.hpp"

using namespace auto_pick;

namespace {

using test_support::PrintTo;
using test_support::row_name;

constexpr const char* kJson = R"({
  "tests": 1,
  "testsuites": [
    {
      "name": "auto_pick_integration",
      "testsuite": [
        {
          "name": "emits_auto_pick_on_clean_startup"
        }
      ]
    }
  ]
}
)";

constexpr const char* kXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<testsuites tests="1" failures="0" disabled="0" errors="0" name="AllTests">
  <testsuite name="auto_pick_integration" tests="1">
  </testsuite>
</testsuites>
)";

struct WholeRow {
    const char* name;
    std::string text;
    bool xml;
    bool whole;
};

class WrittenWholeTest : public testing::TestWithParam<WholeRow> {};

// A report cut by a full disk or a file-size limit must not pass for one written whole.
TEST_P(WrittenWholeTest, TellsAReportCutShort) {
    const WholeRow& row = GetParam();
    EXPECT_EQ(written_whole(row.text, row.xml), row.whole);
}

const std::string kJsonText = kJson;
const std::string kXmlText = kXml;

INSTANTIATE_TEST_SUITE_P(
    Reports, WrittenWholeTest,
    testing::Values(
        WholeRow{"json_whole", kJsonText, false, true},
        // Its last line reads as the end of the document, but the document is not ended.
        WholeRow{"json_cut_after_an_inner_brace",
                 kJsonText.substr(0, kJsonText.find("        }\n") + 10), false, false},
        WholeRow{"json_cut_inside_a_string", kJsonText.substr(0, 60), false, false},
        WholeRow{"json_empty", "", false, false}, WholeRow{"xml_whole", kXmlText, true, true},
        WholeRow{"xml_whole_with_windows_line_ends",
                 kXmlText.substr(0, kXmlText.size() - 1) + "\r\n", true, true},
        WholeRow{"xml_cut_before_its_end", kXmlText.substr(0, kXmlText.size() - 5), true, false},
        WholeRow{"xml_empty", "", true, false},
        // Two runs writing one file in place: one's head, the hole the other's longer report
        // left, its tail.
        WholeRow{"xml_spliced",
                 kXmlText.substr(0, 80) + std::string(16, '\0') + kXmlText.substr(120), true,
                 false},
        WholeRow{"xml_with_another_report_after_it", kXmlText + kXmlText, true, false},
        WholeRow{"xml_without_its_declaration", kXmlText.substr(kXmlText.find('\n') + 1), true,
                 false}),
    row_name);

}  // namespace
