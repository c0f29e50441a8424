#pragma once

namespace auto_pick {

// Puts right what an odd start leaves the program with, before it opens anything of its own:
// - a standard stream closed at start (descriptor 0, 1 or 2) is opened on the null device, so
//   that no descriptor of the program's own (the interrupt wake-up pipe, a report) lands there
//   and GoogleTest's output goes nowhere rather than into it;
// - under a file-size limit (ulimit -f) a write past it fails with EFBIG ("File too large"),
//   which fails the case and releases as usual, rather than ending the program by SIGXFSZ. The
//   tool still starts with every signal at its default;
// - children inherited through exec are not its tools': only a program started without any is
//   the reaper of its tools' orphans.
// Windows has none of these, and there it does nothing.
void settle_odd_start() noexcept;

}  // namespace auto_pick
