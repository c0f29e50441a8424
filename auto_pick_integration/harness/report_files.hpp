#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace auto_pick {

// Keeps the run's report file (--gtest_output=xml:FILE or json:FILE) honest:
// - at once, a report that marks every case as failed, because the program ended before it
//   could report (a usage error, an abort, killed outright: a timeout, the out-of-memory killer),
//   takes the place of whatever an earlier run left there; when the cases start, one of the
//   selected cases does; GoogleTest overwrites it at the run's end;
// - once GoogleTest has written its JSON report, which escapes each byte above 0x7F on its own,
//   those bytes are put back together as the text the console shows;
// - a report that GoogleTest did not write whole (it does not say so itself) fails the run
//   (report_not_written).
// Call first, before InitGoogleTest, so that the repair comes after GoogleTest's own writer. A
// listing (--gtest_list_tests) is no run, and its report is left as it is.
void guard_report_files(int argc, char** argv);

// After InitGoogleTest: a listing writes no report, which would show every case without a
// failure (CTest lists the cases with GTEST_OUTPUT still set).
void report_no_listing();

// After a run that selected no case: the report fails every case, saying so, in place of
// GoogleTest's report of no test and no failure.
void report_no_case_selected();

// After InitGoogleTest, before any case: what is wrong with the report target, a path that
// exists but is no regular file (a FIFO, a device, /dev/stdout on a pipe or terminal), which a
// run would block on or could not read back; empty when it is fine.
[[nodiscard]] std::string report_target_error();

// Whether GoogleTest wrote the report at `path` whole: a writer that failed part of the way (a
// full disk, a file-size limit) leaves it cut short, and GoogleTest does not say so. A JSON
// report must parse to its end; an XML one must end with its root's closing tag and a line feed
// (Windows writes a carriage return before it), a tag that occurs nowhere else.
[[nodiscard]] bool report_written_whole(const std::filesystem::path& path, bool xml);

// After the run: whether its report was not written whole, after saying so.
[[nodiscard]] bool report_not_written();

}  // namespace auto_pick
