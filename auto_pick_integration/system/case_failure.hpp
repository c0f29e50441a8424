#pragma once

#include <string>
#include <string_view>

namespace auto_pick {

// How a check fails its case: one failure, with its message and its place, reported where it
// arises.

// Where a check sits in the source: its caller's file and line, when taken as a default
// argument. (std::source_location does the same, but clang before 15 cannot provide it with
// the standard library installed here, and clang-tidy and the fuzz build are clang.)
struct SourceLine {
    const char* file;
    unsigned line;

    [[nodiscard]] static constexpr SourceLine current(const char* file = __builtin_FILE(),
                                                      unsigned line = __builtin_LINE()) noexcept {
        return {file, line};
    }
};

// Fails the case now running at once: `message` goes to GoogleTest whole, as reported_text gives
// it for the program's standard output, as a fatal failure at `where`; then the case unwinds
// through its releases, as an ASSERT in a helper ends a test (testing::AssertionException, which
// GoogleTest takes as reported already).
[[noreturn]] void fail(std::string_view message, SourceLine where = SourceLine::current());

// `text` as the console and the reports are given it: UTF-8 throughout (a path's bytes that are
// not become U+FFFD, as do U+FFFE and U+FFFF, which XML cannot carry either) and its controls
// escaped as escaped_controls does for a console that is a terminal (`terminal`) or not.
[[nodiscard]] std::string reported_text(std::string_view text, bool terminal);

// Text the tool chose (its output, the names of files it left), made safe to show:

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
