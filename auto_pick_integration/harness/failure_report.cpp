#include "failure_report.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

void escape_nul_bytes(std::string& text) {
    std::size_t nuls = 0;
    const std::string_view view = text;
    for (std::size_t at = view.find('\0'); at != std::string_view::npos;
         at = view.find('\0', at + 1)) {
        ++nuls;
    }
    if (nuls == 0) return;
    // Widen once and move every byte to its place from the back, so the text is not copied.
    std::size_t from = text.size();
    text.resize(text.size() + nuls);
    std::size_t to = text.size();
    while (from > 0) {
        const char byte = text[--from];
        if (byte == '\0') {
            text[--to] = '0';
            text[--to] = '\\';
        } else {
            text[--to] = byte;
        }
    }
}

namespace {

// The first line of `message` and how long all of it was, for when the whole cannot be kept.
std::string shortened(const std::string& message) {
    std::string shown = message.substr(0, std::min(message.find('\n'), std::size_t{4096}));
    escape_nul_bytes(shown);
    shown.append(" [out of memory reporting the whole message of ")
        .append(std::to_string(message.size()))
        .append(" bytes]");
    return shown;
}

void hand_over(const testing::TestPartResult& result) {
    {
        // GoogleTest's assertion macros would copy the message five more times on the way to
        // the result list (a message stream, its string, a NUL-escaped copy, ...). This helper,
        // the one GoogleTest's own EXPECT_NO_FATAL_FAILURE installs, forwards a finished result
        // to the reporter of the running test as it is.
        testing::internal::HasNewFatalFailureHelper reporter;
        reporter.ReportTestPartResult(result);
    }
    // What GoogleTest's assertions do after reporting, which this way round passes by: stop in
    // the debugger when asked to (the case's resources are already released).
    if (GTEST_FLAG_GET(break_on_failure)) {
#ifdef _WIN32
        DebugBreak();
#else
        (void)std::raise(SIGTRAP);
#endif
    }
}

}  // namespace

void report_failure(CaseFailure& failure) {
    std::string message = failure.take_message();
    const char* file = failure.where().file;
    const int line = static_cast<int>(failure.where().line);
    // Made while memory is still plentiful: the whole message may not fit GoogleTest's copies.
    const std::string fallback = shortened(message);
    try {
        escape_nul_bytes(message);
        const testing::TestPartResult result(testing::TestPartResult::kNonFatalFailure, file, line,
                                             message.c_str());
        std::string().swap(message);  // assigning an empty string would keep the block
        hand_over(result);
        return;
    } catch (const std::bad_alloc&) {
        // Nothing was recorded: the result list takes its copy whole or not at all.
    }
    std::string().swap(message);
    hand_over(testing::TestPartResult(testing::TestPartResult::kNonFatalFailure, file, line,
                                      fallback.c_str()));
}

namespace {

// Writes `text` to standard output as the console shows a message: control characters other
// than line feed and tab (C0, DEL, and the C1 controls as UTF-8 encodes them) escaped, visibly,
// so that what the tool printed cannot move the cursor, erase a line, hide text or recolour the
// run's own verdict on a terminal. Carriage return shows as \r, the other C0 controls and DEL as
// \xHH, C1 controls as \u00HH. Written in runs, without a copy: a message can be as large as a
// captured stream.
void print_escaping_controls(std::string_view text) {
    std::size_t written = 0;
    const auto escape = [&](std::size_t at, std::size_t length, const char* shown) {
        (void)std::fwrite(text.data() + written, 1, at - written, stdout);
        (void)std::fputs(shown, stdout);
        written = at + length;
    };
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        std::array<char, 8> shown{};
        if (byte == '\r') {
            escape(at, 1, "\\r");
        } else if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F) {
            (void)std::snprintf(shown.data(), shown.size(), "\\x%02x", byte);
            escape(at, 1, shown.data());
        } else if (byte == 0xC2 && at + 1 < text.size() &&
                   static_cast<unsigned char>(text[at + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[at + 1]) <= 0x9F) {
            (void)std::snprintf(shown.data(), shown.size(), "\\u%04x",
                                static_cast<unsigned char>(text[at + 1]));
            escape(at, 2, shown.data());
            ++at;
        }
    }
    (void)std::fwrite(text.data() + written, 1, text.size() - written, stdout);
}

class FailurePrinter : public testing::TestEventListener {
  public:
    explicit FailurePrinter(testing::TestEventListener* inner) : inner_(inner) {}

    void OnTestPartResult(const testing::TestPartResult& result) override {
        if (result.type() == testing::TestPartResult::kSuccess) return;
        // As GoogleTest prints it: "file:line: Failure", the message, a line feed.
        const char* text = result.message();
        const char* file = result.file_name() != nullptr ? result.file_name() : "unknown file";
        const char* kind =
            result.type() == testing::TestPartResult::kSkip ? "Skipped\n" : "Failure\n";
        // Nowhere to tell of a console that cannot be written; GoogleTest does not check either.
        if (result.line_number() >= 0) {
            (void)std::printf("%s:%d: %s", file, result.line_number(), kind);
        } else {
            (void)std::printf("%s: %s", file, kind);
        }
        print_escaping_controls(text);
        (void)std::putchar('\n');
        (void)std::fflush(stdout);
    }

    void OnTestProgramStart(const testing::UnitTest& unit_test) override {
        inner_->OnTestProgramStart(unit_test);
    }
    void OnTestIterationStart(const testing::UnitTest& unit_test, int iteration) override {
        inner_->OnTestIterationStart(unit_test, iteration);
    }
    void OnEnvironmentsSetUpStart(const testing::UnitTest& unit_test) override {
        inner_->OnEnvironmentsSetUpStart(unit_test);
    }
    void OnEnvironmentsSetUpEnd(const testing::UnitTest& unit_test) override {
        inner_->OnEnvironmentsSetUpEnd(unit_test);
    }
    void OnTestSuiteStart(const testing::TestSuite& suite) override {
        inner_->OnTestSuiteStart(suite);
    }
#ifndef GTEST_REMOVE_LEGACY_TEST_CASEAPI_
    void OnTestCaseStart(const testing::TestCase& suite) override {
        inner_->OnTestCaseStart(suite);
    }
    void OnTestCaseEnd(const testing::TestCase& suite) override {
        inner_->OnTestCaseEnd(suite);
    }
#endif
    void OnTestStart(const testing::TestInfo& info) override {
        inner_->OnTestStart(info);
    }
    void OnTestDisabled(const testing::TestInfo& info) override {
        inner_->OnTestDisabled(info);
    }
    void OnTestEnd(const testing::TestInfo& info) override {
        inner_->OnTestEnd(info);
    }
    void OnTestSuiteEnd(const testing::TestSuite& suite) override {
        inner_->OnTestSuiteEnd(suite);
    }
    void OnEnvironmentsTearDownStart(const testing::UnitTest& unit_test) override {
        inner_->OnEnvironmentsTearDownStart(unit_test);
    }
    void OnEnvironmentsTearDownEnd(const testing::UnitTest& unit_test) override {
        inner_->OnEnvironmentsTearDownEnd(unit_test);
    }
    void OnTestIterationEnd(const testing::UnitTest& unit_test, int iteration) override {
        inner_->OnTestIterationEnd(unit_test, iteration);
    }
    void OnTestProgramEnd(const testing::UnitTest& unit_test) override {
        inner_->OnTestProgramEnd(unit_test);
    }

  private:
    std::unique_ptr<testing::TestEventListener> inner_;
};

}  // namespace

void install_failure_printer() {
    testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
    testing::TestEventListener* inner = listeners.Release(listeners.default_result_printer());
    // No printer (e.g. one already removed): nothing to print through.
    if (inner == nullptr) return;
    listeners.Append(new FailurePrinter(inner));
}
