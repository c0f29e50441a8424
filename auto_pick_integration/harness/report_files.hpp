#pragma once

#include <string>
#include <string_view>

// Keeps the run's report file (--gtest_output=xml:FILE or json:FILE) honest:
// - when the run starts, a report that marks every selected case as failed, because the
//   program ended before it could report (killed outright: a timeout, the out-of-memory
//   killer), takes the place of whatever an earlier run left there; GoogleTest overwrites it
//   at the run's end;
// - once GoogleTest has written its JSON report, which escapes each byte above 0x7F on its own,
//   those bytes are put back together as the text the console shows.
// - a report that GoogleTest did not write whole (it does not say so itself) fails the run
//   (report_not_written).
// Call before InitGoogleTest, so that the repair comes after GoogleTest's own writer.
void guard_report_files();

// After InitGoogleTest, before any case: what is wrong with the report target, a path that
// exists but is no regular file (a FIFO, a device, /dev/stdout on a pipe or terminal), which a
// run would block on or could not read back; empty when it is fine.
[[nodiscard]] std::string report_target_error();

// After the run: whether its report was not written whole, after saying so.
[[nodiscard]] bool report_not_written();
