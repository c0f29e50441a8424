#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace auto_pick {

// Keeps the run's report file (--gtest_output=xml:FILE or json:FILE) honest. Every report is
// placed whole: written into a new neighbour in the same folder, then renamed over the file the
// name leads to (a link stays), so that at any instant, for any number of runs at once, the file
// is absent or one whole report of one run.
// - At once, a report that marks every case as failed, because the program ended before it
//   could report (a usage error, an abort, killed outright: a timeout, the out-of-memory killer),
//   takes the place of whatever an earlier run left there; when the cases start, one of the
//   selected cases does. A target this run cannot replace so is refused then.
// - GoogleTest writes its report into a new neighbour of this run's own; checked whole (a writer
//   that failed part of the way fails the run, report_not_written) and, for JSON, repaired (its
//   writer escapes each byte above 0x7F on its own), it takes the report's place.
// Call first, before InitGoogleTest, which then writes into the neighbour. A listing
// (--gtest_list_tests) is no run, and its report is left as it is. What is wrong with the
// target, in a line naming it and why (a link that leads nowhere, no regular file, a folder that
// refuses a new file, a file that cannot be replaced), or empty when nothing is.
[[nodiscard]] std::string guard_report_files(int argc, char** argv);

// After InitGoogleTest: takes GoogleTest's own report writer, so that it writes only into a file
// this run has just made.
void take_report_writer();

// After InitGoogleTest: a listing writes no report, which would show every case without a
// failure (CTest lists the cases with GTEST_OUTPUT still set).
void report_no_listing();

// After a run that selected no case: the report fails every case, saying so, in place of
// GoogleTest's report of no test and no failure.
void report_no_case_selected();

// Whether `text` is a report written whole: a writer that failed part of the way (a full disk, a
// file-size limit) leaves it cut short, and GoogleTest does not say so. A JSON report must parse
// to its end; an XML one must begin with its declaration, hold no NUL, and end with its root's
// closing tag and a line feed (Windows writes a carriage return before it), a tag that occurs
// nowhere else.
[[nodiscard]] bool written_whole(std::string_view text, bool xml);

// After the run: whether its report was not written whole, after saying so.
[[nodiscard]] bool report_not_written();

}  // namespace auto_pick
