#include "report_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

#include <array>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string_view>
#include <system_error>
#include <vector>

#include "case_failure.hpp"
#include "path_text.hpp"
#include "process_environment.hpp"
#include "tool_command.hpp"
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

// The file a --gtest_output value names, as GoogleTest names it; nothing for a folder (a name
// that ends in a separator of this system's), where it picks a new name each run, so that no
// earlier report can be mistaken for this run's.
std::optional<ReportFile> report_file(const std::string& output) {
    const std::size_t colon = output.find(':');
    const std::string format = output.substr(0, colon);
    if (format != "xml" && format != "json") return std::nullopt;
    std::filesystem::path path =
        text_path(colon == std::string::npos ? "test_detail." + format : output.substr(colon + 1));
    if (!path.has_filename()) return std::nullopt;
    std::error_code error;
    if (path.is_relative()) path = std::filesystem::current_path(error) / path;
    if (error) return std::nullopt;
    return ReportFile{path, format == "xml"};
}

struct ReportedCase {
    std::string suite;
    std::string name;
};

// Every case (`only_selected` false) or those the run selected.
std::vector<ReportedCase> reported_cases(bool only_selected) {
    std::vector<ReportedCase> cases;
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
        const testing::TestSuite& suite = *unit.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j) {
            const testing::TestInfo& test = *suite.GetTestInfo(j);
            if (!only_selected || test.should_run()) {
                cases.push_back({test.test_suite_name(), test.name()});
            }
        }
    }
    return cases;
}

// `text` as an XML attribute's value: made valid text (reported_text), its markup escaped.
std::string xml_attribute(std::string_view text) {
    std::string escaped;
    for (const char c : reported_text(text, false)) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

// The names and `why` need no escaping: the cases' own names are letters, digits and
// underscores, and `why` is one of the texts above. Each case names `tool` (empty: none found),
// as a case's own report does.
std::string failed_xml(const std::vector<ReportedCase>& cases, std::string_view why,
                       std::string_view tool) {
    const std::string count = std::to_string(cases.size());
    std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>)";
    xml += "\n<testsuites tests=\"" + count + R"(" failures=")" + count;
    xml += R"(" disabled="0" errors="0" name="AllTests">)";
    xml += '\n';
    for (const ReportedCase& reported : cases) {
        xml += R"(  <testsuite name=")" + reported.suite;
        xml += R"(" tests="1" failures="1" disabled="0" skipped="0" errors="0">)";
        xml += "\n    <testcase name=\"" + reported.name;
        xml += R"(" status="run" result="completed" classname=")" + reported.suite + "\">\n";
        if (!tool.empty()) {
            xml += "      <properties>\n        <property name=\"tool\" value=\"" +
                   xml_attribute(tool) + "\"/>\n      </properties>\n";
        }
        xml += "      <failure message=\"";
        xml += why;
        xml += R"(" type=""><![CDATA[)";
        xml += why;
        xml += "]]></failure>\n    </testcase>\n  </testsuite>\n";
    }
    return xml + "</testsuites>\n";
}

std::string failed_json(const std::vector<ReportedCase>& cases, std::string_view why,
                        std::string_view tool) {
    nlohmann::ordered_json suites = nlohmann::ordered_json::array();
    for (const ReportedCase& reported : cases) {
        nlohmann::ordered_json failure = {{"failure", why}, {"type", ""}};
        nlohmann::ordered_json test = {{"name", reported.name},
                                       {"status", "RUN"},
                                       {"result", "COMPLETED"},
                                       {"classname", reported.suite}};
        if (!tool.empty()) test["tool"] = reported_text(tool, false);
        test["failures"] = {failure};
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
    return output ? *output : environment_variable("GTEST_OUTPUT").value_or("");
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

// The whole file at `path`, as bytes; nothing when it cannot be read.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return std::nullopt;
    return text;
}

// A new file of this run's own at `path`, holding `content`; the system's error, if any. Nothing
// that lies at `path` already is written through.
std::error_code write_new(const std::filesystem::path& path, std::string_view content) {
#ifdef _WIN32
    const int fd = _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IWRITE);
    FILE* file = fd < 0 ? nullptr : _fdopen(fd, "wb");
    if (fd >= 0 && file == nullptr) _close(fd);
#else
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    FILE* file = fd < 0 ? nullptr : fdopen(fd, "wb");
    if (fd >= 0 && file == nullptr) close(fd);
#endif
    if (file == nullptr) return {errno, std::generic_category()};
    const bool put =
        content.empty() || std::fwrite(content.data(), 1, content.size(), file) == content.size();
    const int put_error = errno;
    const bool closed = std::fclose(file) == 0;
    if (put && closed) return {};
    const std::error_code error(put ? errno : put_error, std::generic_category());
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return error ? error : std::make_error_code(std::errc::io_error);
}

// A fresh name beside `file`, in its folder, that tells what it is should a run killed at the
// wrong moment leave it.
std::filesystem::path neighbour_of(const std::filesystem::path& file) {
    std::random_device random;
    std::array<char, 17> hex{};
    (void)std::snprintf(hex.data(), hex.size(), "%08x%08x", random(), random());
    std::filesystem::path neighbour = file;
    neighbour += std::string(".auto_pick_integration-unfinished-") + hex.data();
    return neighbour;
}

// Places `content` as the report: a new neighbour, then renamed over the file. The error, if any.
std::error_code place(const std::filesystem::path& report, std::string_view content) {
    const std::filesystem::path neighbour = neighbour_of(report);
    if (const std::error_code error = write_new(neighbour, content)) return error;
    std::error_code error;
    std::filesystem::rename(neighbour, report, error);
    std::error_code ignored;
    if (error) std::filesystem::remove(neighbour, ignored);
    return error;
}

// The tool under test, as the reports name it; empty when none is found (each case then fails
// saying why).
std::string tool_named() {
    const std::variant<std::filesystem::path, std::string> tool =
        locate_tavik(given_tavik_location(), running_program);
    const std::filesystem::path* found = std::get_if<std::filesystem::path>(&tool);
    return found != nullptr ? path_text(*found) : "";
}

}  // namespace

class ReportFiles::Listener : public testing::EmptyTestEventListener {
  public:
    explicit Listener(ReportFiles& files) : files_(files) {}

  private:
    void OnTestIterationStart(const testing::UnitTest& /*unit*/, int iteration) override {
        if (iteration == 0) (void)files_.place_failed(true, kNotReported);
    }
    void OnTestIterationEnd(const testing::UnitTest& unit, int iteration) override {
        if (files_.report_.empty() || files_.writer_ == nullptr) return;
        // A file of this run's own, which GoogleTest then writes: nothing someone put at the
        // neighbour's name is written through.
        if (write_new(files_.written_, {})) {
            files_.unwritten_ = true;
            return;
        }
        files_.writer_->OnTestIterationEnd(unit, iteration);
        files_.place_written();
    }

    ReportFiles& files_;
};

ReportFiles::ReportFiles(int argc, char** argv) {
    // A listing is no run: GoogleTest writes no report of it (report_no_listing), and an earlier
    // run's report stays.
    if (asks_for_listing(argc, argv)) return;
    if (const std::optional<ReportFile> named = report_file(output_setting(argc, argv))) {
        report_ = named->path;
        xml_ = named->xml;
        written_ = neighbour_of(report_);
        tool_ = tool_named();
        std::error_code error;
        std::filesystem::create_directories(report_.parent_path(), error);
        // A report is a regular file or nothing yet: whatever else has its name (a folder, a
        // link, a named pipe, a device) stays as it is.
        const std::filesystem::file_status status = std::filesystem::symlink_status(report_, error);
        if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
            refusal_ = "the report " + path_text(report_) +
                       " is not a regular file; name a new file or a regular one";
            report_.clear();
            return;
        }
        // Tried the way every report is placed: an earlier run's report goes at once, and a
        // target this run cannot replace (in a folder that refuses a new file, a file that cannot
        // be replaced) is refused before any case.
        if ((error = place_failed(false, kNotReported))) {
            refusal_ =
                "the report " + path_text(report_) + " cannot be written: " + error.message();
            report_.clear();
            return;
        }
        // GoogleTest writes into the neighbour, whatever named the report.
        output_ = "--gtest_output=" + std::string(xml_ ? "xml:" : "json:") + written_.string();
        GTEST_FLAG_SET(output, output_.substr(output_.find('=') + 1));
        for (int i = 1; i < argc; ++i) {
            if (std::string_view(argv[i]).starts_with("--gtest_output=")) argv[i] = output_.data();
        }
    }
    testing::UnitTest::GetInstance()->listeners().Append(new Listener(*this));
}

ReportFiles::~ReportFiles() = default;

std::error_code ReportFiles::place_failed(bool only_selected, std::string_view why) const {
    if (report_.empty()) return {};
    const std::vector<ReportedCase> cases = reported_cases(only_selected);
    return place(report_, xml_ ? failed_xml(cases, why, tool_) : failed_json(cases, why, tool_));
}

void ReportFiles::place_written() {
    const std::optional<std::string> text = read_whole(written_);
    std::error_code ignored;
    std::filesystem::remove(written_, ignored);
    if (!text || !written_whole(*text, xml_)) {
        unwritten_ = true;
        return;
    }
    const std::optional<std::string> repaired = xml_ ? std::nullopt : repaired_json(*text);
    if (place(report_, repaired ? *repaired : *text)) unwritten_ = true;
}

bool written_whole(std::string_view text, bool xml) {
    if (!xml) return nlohmann::json::accept(text);
    if (text.find('\0') != std::string_view::npos || !text.starts_with("<?xml ")) return false;
    std::string_view end = text;
    if (!end.ends_with('\n')) return false;
    end.remove_suffix(1);
    if (end.ends_with('\r')) end.remove_suffix(1);
    constexpr std::string_view kClose = "</testsuites>";
    return end.ends_with(kClose) && text.find(kClose) == end.size() - kClose.size();
}

void ReportFiles::take_report_writer() {
    testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
    if (!report_.empty()) writer_.reset(listeners.Release(listeners.default_xml_generator()));
}

void ReportFiles::report_no_listing() {
    if (GTEST_FLAG_GET(list_tests)) GTEST_FLAG_SET(output, std::string());
}

void ReportFiles::report_no_case_selected() const {
    (void)place_failed(false, kNoneSelected);
}

bool ReportFiles::report_not_written() const {
    if (!unwritten_) return false;
    (void)std::fprintf(stderr,
                       "auto_pick_integration: the report %s was not written whole (a full disk "
                       "or a file-size limit?), so the run fails\n",
                       path_text(report_).c_str());
    return true;
}

}  // namespace auto_pick
