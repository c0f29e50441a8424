#pragma once

#include <string>
#include <string_view>

namespace auto_pick {

// Text the tool chose (its output, the names of files it left), made safe to show.

// `text` with its controls escaped visibly. Always: NUL as \0 (GoogleTest's form; its messages
// end at a NUL) and the other C0 controls but tab, line feed and carriage return as \xHH, which
// no XML report can carry. On a terminal (`terminal`) also carriage return as \r, DEL as \x7f
// and the C1 controls, as UTF-8 encodes them, as \u00HH, so that the text cannot move the
// cursor, erase a line, hide text or recolour the run's verdict. To a pipe or a file, as `ls`
// and `git` do, those stay as the tool wrote them.
[[nodiscard]] std::string escaped_controls(std::string_view text, bool terminal);

// Whether the program's standard output is a terminal.
[[nodiscard]] bool stdout_is_terminal() noexcept;

}  // namespace auto_pick
