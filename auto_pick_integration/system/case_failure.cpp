#include "case_failure.hpp"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cstdio>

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

std::string escaped_controls(std::string_view text, bool terminal) {
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        const auto next = at + 1 < text.size() ? static_cast<unsigned char>(text[at + 1]) : 0;
        std::array<char, 8> escape{};
        if (byte == '\0') {
            shown += "\\0";
        } else if (byte == '\r' && terminal) {
            shown += "\\r";
        } else if ((byte < 0x20 && byte != '\n' && byte != '\t' && byte != '\r') ||
                   (byte == 0x7F && terminal)) {
            (void)std::snprintf(escape.data(), escape.size(), "\\x%02x", byte);
            shown += escape.data();
        } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F && terminal) {
            (void)std::snprintf(escape.data(), escape.size(), "\\u%04x", next);
            shown += escape.data();
            ++at;
        } else {
            shown += static_cast<char>(byte);
        }
    }
    return shown;
}

bool stdout_is_terminal() noexcept {
#ifdef _WIN32
    return _isatty(_fileno(stdout)) != 0;
#else
    return isatty(STDOUT_FILENO) == 1;
#endif
}

}  // namespace auto_pick
