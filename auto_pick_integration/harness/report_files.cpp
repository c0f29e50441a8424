#include "report_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <vector>

#include "path_text.hpp"
#include "utf8.hpp"

namespace {

constexpr std::string_view kNotReported =
    "no result: the program ended before it could report this case (killed outright, e.g. by "
    "a timeout or the out-of-memory killer)";

struct ReportFile {
    std::filesystem::path path;
    bool xml;
};

// The file GoogleTest will write its report to, as it names it; nothing for a folder, where it
// picks a new name each run, so that no earlier report can be mistaken for this run's.
std::optional<ReportFile> report_file() {
    const std::string output = GTEST_FLAG_GET(output);
    const std::size_t colon = output.find(':');
    const std::string format = output.substr(0, colon);
    if (format != "xml" && format != "json") return std::nullopt;
    std::string name =
        colon == std::string::npos ? "test_detail." + format : output.substr(colon + 1);
    if (name.empty() || name.back() == '/' || name.back() == '\\') return std::nullopt;
    std::filesystem::path path = text_path(name);
    std::error_code error;
    if (path.is_relative()) path = std::filesystem::current_path(error) / path;
    if (error) return std::nullopt;
    return ReportFile{path, format == "xml"};
}

std::vector<const testing::TestInfo*> selected_tests() {
    std::vector<const testing::TestInfo*> tests;
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
        const testing::TestSuite& suite = *unit.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j) {
            if (suite.GetTestInfo(j)->should_run()) tests.push_back(suite.GetTestInfo(j));
        }
    }
    return tests;
}

// The names need no escaping: they are the cases' own, letters, digits and underscores.
std::string provisional_xml(const std::vector<const testing::TestInfo*>& tests) {
    const std::string count = std::to_string(tests.size());
    std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>)";
    xml += "\n<testsuites tests=\"" + count + R"(" failures=")" + count;
    xml += R"(" disabled="0" errors="0" name="AllTests">)";
    xml += '\n';
    for (const testing::TestInfo* test : tests) {
        const std::string suite = test->test_suite_name();
        xml += R"(  <testsuite name=")" + suite;
        xml += R"(" tests="1" failures="1" disabled="0" skipped="0" errors="0">)";
        xml += "\n    <testcase name=\"";
        xml += test->name();
        xml += R"(" status="run" result="completed" classname=")" + suite;
        xml += "\">\n      <failure message=\"";
        xml += kNotReported;
        xml += R"(" type=""><![CDATA[)";
        xml += kNotReported;
        xml += "]]></failure>\n    </testcase>\n  </testsuite>\n";
    }
    return xml + "</testsuites>\n";
}

std::string provisional_json(const std::vector<const testing::TestInfo*>& tests) {
    nlohmann::ordered_json suites = nlohmann::ordered_json::array();
    for (const testing::TestInfo* test : tests) {
        nlohmann::ordered_json failure = {{"failure", kNotReported}, {"type", ""}};
        nlohmann::ordered_json reported = {{"name", test->name()},
                                           {"status", "RUN"},
                                           {"result", "COMPLETED"},
                                           {"classname", test->test_suite_name()},
                                           {"failures", {failure}}};
        suites.push_back({{"name", test->test_suite_name()},
                          {"tests", 1},
                          {"failures", 1},
                          {"disabled", 0},
                          {"errors", 0},
                          {"testsuite", {reported}}});
    }
    const nlohmann::ordered_json report = {{"tests", tests.size()}, {"failures", tests.size()},
                                           {"disabled", 0},         {"errors", 0},
                                           {"name", "AllTests"},    {"testsuites", suites}};
    return report.dump(2) + "\n";
}

void write_provisional(const ReportFile& report) {
    const std::vector<const testing::TestInfo*> tests = selected_tests();
    std::error_code error;
    std::filesystem::create_directories(report.path.parent_path(), error);
    // A report that cannot be written here cannot be written by GoogleTest either, which says so.
    std::ofstream(report.path, std::ios::binary | std::ios::trunc)
        << (report.xml ? provisional_xml(tests) : provisional_json(tests));
}

constexpr std::size_t kChunk = std::size_t{1} << 20;

// Hands `take` the file a piece at a time, until it returns false. A piece never ends inside a
// UTF-8 character: cutting before a byte that is no continuation byte splits nothing, since such
// a byte always starts a character or an ill-formed part of its own.
template <typename Take>
void each_piece(const std::filesystem::path& path, Take&& take) {
    std::string chunk(kChunk, '\0');
    std::ifstream in(path, std::ios::binary);
    std::string carry;
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(kChunk));
        std::string piece = carry + chunk.substr(0, static_cast<std::size_t>(in.gcount()));
        carry.clear();
        if (in) {
            std::size_t cut = piece.size();
            for (std::size_t back = 1; back <= 4 && back <= piece.size(); ++back) {
                if ((static_cast<unsigned char>(piece[piece.size() - back]) & 0xC0) != 0x80) {
                    cut = piece.size() - back;
                    break;
                }
            }
            carry = piece.substr(cut);
            piece.resize(cut);
        }
        if (!take(std::string_view(piece))) return;
    }
}

// Rewrites the file through a neighbour and a rename, a piece at a time (a failure's report can
// hold every captured byte twice): `rewrite(piece, out)` appends each piece's new text to `out`,
// `finish(out)` whatever it still holds at the end. Should the neighbour not be written whole,
// the report stays as GoogleTest wrote it.
template <typename Rewrite, typename Finish>
void rewrite_report(const std::filesystem::path& path, Rewrite&& rewrite, Finish&& finish) {
    std::filesystem::path repaired = path;
    repaired += ".repaired";
    {
        std::ofstream out(repaired, std::ios::binary | std::ios::trunc);
        std::string text;
        each_piece(path, [&](std::string_view piece) {
            text.clear();
            rewrite(piece, text);
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
            return static_cast<bool>(out);
        });
        text.clear();
        finish(text);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        if (!out) {
            std::error_code error;
            std::filesystem::remove(repaired, error);
            return;
        }
    }
    std::error_code error;
    std::filesystem::rename(repaired, path, error);
    if (error) std::filesystem::remove(repaired, error);
}

// GoogleTest's JSON writer escapes every byte above 0x7F on its own, as if it were a character
// (U+0080 to U+00FF): "\u00C3\u00A9" for "é". The repair turns each run of such escapes back
// into its bytes and those into text, as the console shows it (an ill-formed part as U+FFFD),
// written as plain UTF-8, which JSON carries as it is. Every other escape stays as written.
class JsonRepair {
  public:
    // Appends the repaired text of `piece` to `out`; an escape cut by the piece's end is
    // finished in the next.
    void take(std::string_view piece, std::string& out) {
        for (const char c : piece) {
            if (escape_.empty()) {
                if (c == '\\') {
                    escape_ = c;
                } else {
                    flush(out);
                    out += c;
                }
                continue;
            }
            escape_ += c;
            if (escape_[1] != 'u') {
                flush(out);
                out += escape_;
                escape_.clear();
            } else if (escape_.size() == 6) {
                const unsigned long value = std::strtoul(escape_.c_str() + 2, nullptr, 16);
                if (value >= 0x80 && value <= 0xFF) {
                    bytes_ += static_cast<char>(value);
                    repaired_ = true;
                } else {
                    flush(out);
                    out += escape_;
                }
                escape_.clear();
            }
        }
    }
    void finish(std::string& out) {
        flush(out);
        out += escape_;
    }
    [[nodiscard]] bool repaired() const { return repaired_; }

  private:
    void flush(std::string& out) {
        if (bytes_.empty()) return;
        utf8::append_repaired(out, bytes_);
        bytes_.clear();
    }
    std::string escape_;  // an escape being read, from its backslash
    std::string bytes_;   // the bytes of the escapes read so far in a run
    bool repaired_ = false;
};

void repair_json(const std::filesystem::path& path) {
    JsonRepair probe;
    std::string ignored;
    each_piece(path, [&](std::string_view piece) {
        ignored.clear();
        probe.take(piece, ignored);
        return !probe.repaired();
    });
    if (!probe.repaired()) return;
    JsonRepair repair;
    rewrite_report(
        path, [&](std::string_view piece, std::string& out) { repair.take(piece, out); },
        [&](std::string& out) { repair.finish(out); });
}

// Whether the report at `path` ends as GoogleTest ends a whole one, its last line (ended by a
// line feed, which Windows writes as a carriage return and a line feed): a writer that failed
// part of the way (a full disk, a file-size limit) leaves it cut short, and GoogleTest does not
// say so.
bool written_whole(const ReportFile& report) {
    const std::string_view end = report.xml ? "</testsuites>" : "}";
    constexpr std::streamoff kTail = 16;
    std::ifstream in(report.path, std::ios::binary | std::ios::ate);
    const std::streamoff size = in.tellg();
    if (!in || size <= 0) return false;
    std::string tail(static_cast<std::size_t>(std::min(size, kTail)), '\0');
    in.seekg(size - static_cast<std::streamoff>(tail.size()));
    in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    if (!in || !tail.ends_with('\n')) return false;
    tail.pop_back();
    if (tail.ends_with('\r')) tail.pop_back();
    return tail.ends_with(end);
}

bool report_unwritten = false;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

class ReportGuard : public testing::EmptyTestEventListener {
    void OnTestIterationStart(const testing::UnitTest& /*unit*/, int iteration) override {
        report_ = report_file();
        if (report_ && iteration == 0) write_provisional(*report_);
    }
    void OnTestIterationEnd(const testing::UnitTest& /*unit*/, int /*iteration*/) override {
        if (!report_) return;
        if (!written_whole(*report_)) {
            report_unwritten = true;
            return;
        }
        if (!report_->xml) repair_json(report_->path);
    }

    std::optional<ReportFile> report_;
};

}  // namespace

std::string report_target_error() {
    const std::optional<ReportFile> report = report_file();
    if (!report) return {};
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(report->path, error);
    if (!std::filesystem::exists(status) || std::filesystem::is_regular_file(status)) return {};
    return "the report " + path_text(report->path) +
           " is not a regular file, which the run could neither replace nor read back: name a "
           "new file or a regular one (--gtest_output=" +
           (report->xml ? "xml" : "json") + ":FILE)";
}

bool report_not_written() {
    if (!report_unwritten) return false;
    (void)std::fprintf(stderr,
                       "auto_pick_integration: the report %s was not written whole (a full disk "
                       "or a file-size limit?), so the run fails\n",
                       path_text(report_file().value_or(ReportFile{}).path).c_str());
    return true;
}

void guard_report_files() {
    testing::UnitTest::GetInstance()->listeners().Append(new ReportGuard);
}
