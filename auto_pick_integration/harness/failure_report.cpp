#include "failure_report.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "console_text.hpp"
#include "utf8.hpp"

namespace auto_pick {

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

void report_failure(const CaseFailure& failure, std::string_view inputs) {
    std::string whole = failure.message();
    whole += inputs;
    const std::string message = reported_text(whole, stdout_is_terminal());
    std::string().swap(whole);
    // What ADD_FAILURE_AT does, but with the message alone: that macro puts "Failed" before it.
    GTEST_MESSAGE_AT_(failure.where().file, static_cast<int>(failure.where().line), message.c_str(),
                      testing::TestPartResult::kNonFatalFailure);
}

}  // namespace auto_pick
