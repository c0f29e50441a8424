#include "case_failure.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "console_text.hpp"
#include "utf8.hpp"

namespace auto_pick {

void fail(std::string_view message, SourceLine where) {
    const std::string text = reported_text(message, stdout_is_terminal());
    const auto line = static_cast<int>(where.line);
    // What ASSERT_* does, but with the message alone: that macro puts "Failed" before it.
    GTEST_MESSAGE_AT_(where.file, line, text.c_str(), testing::TestPartResult::kFatalFailure);
    throw testing::AssertionException(
        testing::TestPartResult(testing::TestPartResult::kFatalFailure, where.file, line, ""));
}

std::string reported_text(std::string_view text, bool terminal) {
    // Most text needs nothing: no copy beyond the one returned (a message can be megabytes).
    const bool plain = std::ranges::none_of(text, [terminal](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\n' && byte != '\t' && (byte != '\r' || terminal)) ||
               byte >= 0x7F;
    });
    if (plain) return std::string(text);
    std::string valid;
    utf8::append_repaired(valid, text);
    // U+FFFE and U+FFFF are the bytes of U+FFFD but the last, which U+FFFD has as 0xBD.
    for (std::size_t at = valid.find("\xEF\xBF"); at != std::string::npos;
         at = valid.find("\xEF\xBF", at + 2)) {
        if (at + 2 < valid.size() && (valid[at + 2] == '\xBE' || valid[at + 2] == '\xBF')) {
            valid[at + 2] = '\xBD';
        }
    }
    return escaped_controls(valid, terminal);
}

}  // namespace auto_pick
