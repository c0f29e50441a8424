#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace testing {
class TestEventListener;
}  // namespace testing

namespace auto_pick {

// Keeps the run's report file (--gtest_output=xml:FILE or json:FILE) honest. Every report is
// placed whole: written into a new neighbour in the same folder, then renamed over the report's
// name, so that at any instant, for any number of runs at once, the file is absent or one whole
// report of one run. The target must be a regular file or nothing yet: whatever else has the
// name (a folder, a link, a FIFO, a device) stays as it is, and the run is refused.
// - At once, a report that marks every case as failed, because the program ended before it
//   could report (a usage error, an abort, killed outright: a timeout, the out-of-memory killer),
//   takes the place of whatever an earlier run left there; when the cases start, one of the
//   selected cases does. A target this run cannot replace so is refused then.
// - GoogleTest writes its report into a new neighbour of this run's own; checked whole (a writer
//   that failed part of the way fails the run, report_not_written) and, for JSON, repaired (its
//   writer escapes each byte above 0x7F on its own), it takes the report's place.
// A listing (--gtest_list_tests) is no run, and its report is left as it is.
class ReportFiles {
  public:
    // Call first, before InitGoogleTest, which then writes into the neighbour: places the
    // provisional report and adds the listener that places the rest.
    ReportFiles(int argc, char** argv);
    ~ReportFiles();
    ReportFiles(const ReportFiles&) = delete;
    ReportFiles& operator=(const ReportFiles&) = delete;

    // What keeps the report from being placed, in a line naming the target and the system's
    // reason; empty when nothing does. The run is then refused before any case.
    [[nodiscard]] const std::string& refusal() const { return refusal_; }

    // After InitGoogleTest: takes GoogleTest's own report writer, so that it writes only into a
    // file this run has just made.
    void take_report_writer();

    // After InitGoogleTest: a listing writes no report, which would show every case without a
    // failure (CTest lists the cases with GTEST_OUTPUT still set).
    static void report_no_listing();

    // After a run that selected no case: the report fails every case, saying so, in place of
    // GoogleTest's report of no test and no failure.
    void report_no_case_selected() const;

    // After the run: whether its report was not written whole, after saying so.
    [[nodiscard]] bool report_not_written() const;

  private:
    class Listener;

    // Places a report that fails every case (`only_selected` false) or those the run selected,
    // saying `why`. The system's error, if any.
    std::error_code place_failed(bool only_selected, std::string_view why) const;
    // After GoogleTest wrote its report into the neighbour: its text, checked whole (and its JSON
    // repaired), is placed as the report, and the neighbour goes. One not whole fails the run;
    // the report then keeps this run's failures.
    void place_written();

    std::filesystem::path report_;  // the report's own name; empty when this run places none
    bool xml_ = true;
    std::filesystem::path written_;  // the neighbour GoogleTest writes its report into
    std::string output_;             // the --gtest_output argument that names the neighbour
    std::string tool_;               // the tool under test, as every report names it
    std::string refusal_;
    bool unwritten_ = false;
    // GoogleTest's own report writer, which the listener calls once the file is this run's own.
    std::unique_ptr<testing::TestEventListener> writer_;
};

// Whether `text` is a report written whole: a writer that failed part of the way (a full disk, a
// file-size limit) leaves it cut short, and GoogleTest does not say so. A JSON report must parse
// to its end; an XML one must begin with its declaration, hold no NUL, and end with its root's
// closing tag and a line feed (Windows writes a carriage return before it), a tag that occurs
// nowhere else.
[[nodiscard]] bool written_whole(std::string_view text, bool xml);

}  // namespace auto_pick
