#include "report_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <vector>

#include "cases.hpp"
#include "path_text.hpp"
#include "utf8.hpp"

namespace auto_pick {

namespace {

// What a report says of each case it fails without a result of its own.
constexpr std::string_view kNotReported =
    "no result: the program ended before it could report this case (stopped by an error on its "
    "standard error, or killed outright, e.g. by a timeout or the out-of-memory killer)";
constexpr std::string_view kNoneSelected =
    "no result: no case matches the filter, so nothing was tested (the console lists the cases)";

struct ReportFile {
    std::filesystem::path path;
    bool xml;
};

// The file a --gtest_output value names, as GoogleTest names it; nothing for a folder, where it
// picks a new name each run, so that no earlier report can be mistaken for this run's.
std::optional<ReportFile> report_file(const std::string& output) {
    const std::size_t colon = output.find(':');
    const std::string format = output.substr(0, colon);
    if (format != "xml" && format != "json") return std::nullopt;
    std::string name =
        colon == std::string::npos ? "test_detail." + format : output.substr(colon + 1);
#ifdef _WIN32
    const bool folder = name.ends_with('/') || name.ends_with('\\');
#else
    const bool folder = name.ends_with('/');  // a backslash is a file name's own character here
#endif
    if (name.empty() || folder) return std::nullopt;
    std::filesystem::path path = text_path(name);
    std::error_code error;
    if (path.is_relative()) path = std::filesystem::current_path(error) / path;
    if (error) return std::nullopt;
    return ReportFile{path, format == "xml"};
}

std::optional<ReportFile> report_file() {
    return report_file(GTEST_FLAG_GET(output));
}

struct ReportedCase {
    std::string suite;
    std::string name;
};

// Every case (`only_selected` false) or those the run selected.
std::vector<ReportedCase> reported_cases(bool only_selected) {
    std::vector<ReportedCase> cases;
    if (!only_selected) {
        for (const Case& entry : all_cases()) {
            cases.push_back({"auto_pick_integration", std::string(entry.name)});
        }
        return cases;
    }
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
        const testing::TestSuite& suite = *unit.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j) {
            const testing::TestInfo& test = *suite.GetTestInfo(j);
            if (test.should_run()) cases.push_back({test.test_suite_name(), test.name()});
        }
    }
    return cases;
}

// The names and `why` need no escaping: the cases' own names are letters, digits and
// underscores, and `why` is one of the texts above.
std::string failed_xml(const std::vector<ReportedCase>& cases, std::string_view why) {
    const std::string count = std::to_string(cases.size());
    std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>)";
    xml += "\n<testsuites tests=\"" + count + R"(" failures=")" + count;
    xml += R"(" disabled="0" errors="0" name="AllTests">)";
    xml += '\n';
    for (const ReportedCase& reported : cases) {
        xml += R"(  <testsuite name=")" + reported.suite;
        xml += R"(" tests="1" failures="1" disabled="0" skipped="0" errors="0">)";
        xml += "\n    <testcase name=\"" + reported.name;
        xml += R"(" status="run" result="completed" classname=")" + reported.suite;
        xml += "\">\n      <failure message=\"";
        xml += why;
        xml += R"(" type=""><![CDATA[)";
        xml += why;
        xml += "]]></failure>\n    </testcase>\n  </testsuite>\n";
    }
    return xml + "</testsuites>\n";
}

std::string failed_json(const std::vector<ReportedCase>& cases, std::string_view why) {
    nlohmann::ordered_json suites = nlohmann::ordered_json::array();
    for (const ReportedCase& reported : cases) {
        nlohmann::ordered_json failure = {{"failure", why}, {"type", ""}};
        nlohmann::ordered_json test = {{"name", reported.name},
                                       {"status", "RUN"},
                                       {"result", "COMPLETED"},
                                       {"classname", reported.suite},
                                       {"failures", {failure}}};
        suites.push_back({{"name", reported.suite},
                          {"tests", 1},
                          {"failures", 1},
                          {"disabled", 0},
                          {"errors", 0},
                          {"testsuite", {test}}});
    }
    const nlohmann::ordered_json report = {{"tests", cases.size()}, {"failures", cases.size()},
                                           {"disabled", 0},         {"errors", 0},
                                           {"name", "AllTests"},    {"testsuites", suites}};
    return report.dump(2) + "\n";
}

// Replaces the report with one that fails `cases` with `why`, through a link where the report
// is named by one.
void write_failed(const ReportFile& report, const std::vector<ReportedCase>& cases,
                  std::string_view why) {
    std::error_code error;
    std::filesystem::create_directories(report.path.parent_path(), error);
    // A report that cannot be written here cannot be written by GoogleTest either, which says so.
    std::ofstream(report.path, std::ios::binary | std::ios::trunc)
        << (report.xml ? failed_xml(cases, why) : failed_json(cases, why));
}

// Whether `argv` asks for a listing, as GoogleTest reads a flag's value: true unless it starts
// with 0, f or F.
bool asks_for_listing(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--gtest_list_tests") return true;
        if (argument.starts_with("--gtest_list_tests=")) {
            const std::string_view value = argument.substr(argument.find('=') + 1);
            return value.empty() || (value[0] != '0' && value[0] != 'f' && value[0] != 'F');
        }
    }
    return false;
}

// The --gtest_output value GoogleTest will take: the command line's last, else GTEST_OUTPUT.
std::string output_setting(int argc, char** argv) {
    std::optional<std::string> output;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument.starts_with("--gtest_output=")) {
            output = std::string(argument.substr(argument.find('=') + 1));
        }
    }
    if (output) return *output;
    const char* variable = std::getenv("GTEST_OUTPUT");  // NOLINT(concurrency-mt-unsafe)
    return variable != nullptr ? variable : "";
}

// A new file of this run's own at `path`, for writing; nullptr when anything is there already
// (a neighbour left by a killed run, or a link someone put there), which is never written
// through.
FILE* create_new(const std::filesystem::path& path) {
#ifdef _WIN32
    const int fd = _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IWRITE);
    FILE* file = fd < 0 ? nullptr : _fdopen(fd, "wb");
    if (fd >= 0 && file == nullptr) _close(fd);
#else
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    FILE* file = fd < 0 ? nullptr : fdopen(fd, "wb");
    if (fd >= 0 && file == nullptr) close(fd);
#endif
    return file;
}

// GoogleTest's JSON writer escapes every byte above 0x7F on its own, as if it were a character
// (U+0080 to U+00FF): "\u00C3\u00A9" for "é". The repair turns each run of such escapes back
// into its bytes and those into text, as the console shows it (an ill-formed part as U+FFFD),
// written as plain UTF-8, which JSON carries as it is. Every other escape stays as written.
// Nothing when the report holds no such escape.
std::optional<std::string> repaired_json(std::string_view report) {
    std::string text;
    std::string bytes;  // the bytes of the escapes read so far in a run
    bool repaired = false;
    // Called before every other character: cheap while no run of escapes waits.
    const auto flush = [&] {
        if (bytes.empty()) return;
        utf8::append_repaired(text, bytes);
        bytes.clear();
    };
    for (std::size_t at = 0; at < report.size();) {
        if (report[at] != '\\' || at + 1 == report.size()) {
            flush();
            text += report[at++];
            continue;
        }
        unsigned value = 0;
        const char* digits = report.data() + at + 2;
        if (report[at + 1] == 'u' && at + 6 <= report.size() &&
            std::from_chars(digits, digits + 4, value, 16).ptr == digits + 4 && value >= 0x80 &&
            value <= 0xFF) {
            bytes += static_cast<char>(value);
            repaired = true;
            at += 6;
            continue;
        }
        flush();
        text.append(report.substr(at, 2));  // any other escape, kept as it is
        at += 2;
    }
    flush();
    if (!repaired) return std::nullopt;
    return text;
}

// Rewrites the report through a new neighbour and a rename; named through a link, the file it
// leads to is rewritten and the link stays. Should the neighbour not be written whole, the report
// stays as GoogleTest wrote it.
void repair_json(const std::filesystem::path& named) {
    std::error_code found;
    const std::filesystem::path path = std::filesystem::canonical(named, found);
    if (found) return;
    std::ifstream in(path, std::ios::binary);
    const std::string report{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::optional<std::string> repaired = repaired_json(report);
    if (!repaired) return;
    std::filesystem::path neighbour = path;
    neighbour += ".repaired";
    FILE* out = create_new(neighbour);
    if (out == nullptr) return;
    bool written = std::fwrite(repaired->data(), 1, repaired->size(), out) == repaired->size();
    written = std::fclose(out) == 0 && written;
    std::error_code error;
    if (written) std::filesystem::rename(neighbour, path, error);
    if (!written || error) std::filesystem::remove(neighbour, error);
}

}  // namespace

bool report_written_whole(const std::filesystem::path& path, bool xml) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!xml) {
        in.seekg(0);
        return in && nlohmann::json::accept(in);
    }
    constexpr std::streamoff kTail = 16;
    const std::streamoff size = in.tellg();
    if (!in || size <= 0) return false;
    std::string tail(static_cast<std::size_t>(std::min(size, kTail)), '\0');
    in.seekg(size - static_cast<std::streamoff>(tail.size()));
    in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    if (!in || !tail.ends_with('\n')) return false;
    tail.pop_back();
    if (tail.ends_with('\r')) tail.pop_back();
    return tail.ends_with("</testsuites>");
}

namespace {

bool report_unwritten = false;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

class ReportGuard : public testing::EmptyTestEventListener {
    void OnTestIterationStart(const testing::UnitTest& /*unit*/, int iteration) override {
        report_ = report_file();
        if (report_ && iteration == 0) write_failed(*report_, reported_cases(true), kNotReported);
    }
    void OnTestIterationEnd(const testing::UnitTest& /*unit*/, int /*iteration*/) override {
        if (!report_) return;
        if (!report_written_whole(report_->path, report_->xml)) {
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

void guard_report_files(int argc, char** argv) {
    // A listing is no run: GoogleTest writes no report of it (see after InitGoogleTest), and an
    // earlier run's report stays.
    if (asks_for_listing(argc, argv)) return;
    if (const std::optional<ReportFile> report = report_file(output_setting(argc, argv))) {
        std::error_code error;
        if (std::filesystem::is_regular_file(report->path, error) ||
            !std::filesystem::exists(report->path, error)) {
            write_failed(*report, reported_cases(false), kNotReported);
        }
    }
    testing::UnitTest::GetInstance()->listeners().Append(new ReportGuard);
}

void report_no_listing() {
    if (GTEST_FLAG_GET(list_tests)) GTEST_FLAG_SET(output, std::string());
}

void report_no_case_selected() {
    if (const std::optional<ReportFile> report = report_file()) {
        write_failed(*report, reported_cases(false), kNoneSelected);
    }
}

}  // namespace auto_pick
