// End to end: what a failure report carries. The built program runs against fake tools with
// GoogleTest's XML or JSON report switched on; the console output and the parsed report must
// both hold the whole message, at the failed check's line in the case body, and every case,
// passed or failed, must record what the tool was given.

#include <expat.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "built_program.hpp"
#include "platform_features.hpp"
#include "scratch_home.hpp"
#include "test_support.hpp"
#include "tool_command.hpp"
#include "tool_run.hpp"

using namespace auto_pick;

namespace {

using test_support::PrintTo;
using test_support::row_name;
using test_support::run;

using test_support::kClear;
using test_support::kGoodLine;
using test_support::kHandoff;
using test_support::kStartup;
using test_support::kVeyra;

namespace fs = std::filesystem;
using testing::HasSubstr;

// One test case as the report shows it.
struct ReportedCase {
    std::string place;                  // the test's own "file:line"
    std::vector<std::string> failures;  // each "file:line\nmessage"
    std::vector<std::string> inputs;    // what follows each failure's message: the tool's inputs
    std::vector<std::pair<std::string, std::string>> properties;  // in report order
    bool skipped = false;                                         // not run

    // Takes the tool's inputs out of the last failure's text, into `inputs`.
    void split_last_failure() {
        const std::string message = test_support::without_inputs(failures.back());
        inputs.push_back(failures.back().substr(message.size()));
        failures.back() = message;
    }

    // The value of the property `name`; empty when there is none.
    [[nodiscard]] std::string property(std::string_view name) const {
        for (const auto& [key, value] : properties) {
            if (key == name) return value;
        }
        return {};
    }
};
using Report = std::map<std::string, ReportedCase>;

// Reads GoogleTest's XML report with a real XML parser: <testcase name>, the text of each
// <failure> inside it and its <property name value> elements.
class XmlReport {
  public:
    static Report parse(const std::string& xml) {
        XmlReport state;
        XML_Parser parser = XML_ParserCreate("UTF-8");
        XML_SetUserData(parser, &state);
        XML_SetElementHandler(parser, &XmlReport::start, &XmlReport::end);
        XML_SetCharacterDataHandler(parser, &XmlReport::text);
        const bool parsed =
            XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE) == XML_STATUS_OK;
        const std::string error = parsed ? "" : XML_ErrorString(XML_GetErrorCode(parser));
        XML_ParserFree(parser);
        if (!parsed) throw std::runtime_error("XML report does not parse: " + error);
        return state.report_;
    }

  private:
    static std::map<std::string, std::string> attributes(const XML_Char** pairs) {
        std::map<std::string, std::string> found;
        for (; *pairs != nullptr; pairs += 2) found[pairs[0]] = pairs[1];
        return found;
    }
    static void start(void* data, const XML_Char* element, const XML_Char** pairs) {
        auto& self = *static_cast<XmlReport*>(data);
        const std::string name = element;
        auto found = attributes(pairs);
        if (name == "testcase") {
            self.current_ = &self.report_[found["name"]];
            self.current_->place = found["file"] + ":" + found["line"];
        } else if (name == "failure" && self.current_ != nullptr) {
            self.current_->failures.emplace_back();
            self.in_failure_ = true;
        } else if (name == "property" && self.current_ != nullptr) {
            self.current_->properties.emplace_back(found["name"], found["value"]);
        } else if (name == "skipped" && self.current_ != nullptr) {
            self.current_->skipped = true;
        }
    }
    static void end(void* data, const XML_Char* element) {
        auto& self = *static_cast<XmlReport*>(data);
        const std::string name = element;
        if (name == "failure") {
            self.in_failure_ = false;
            self.current_->split_last_failure();
        }
        if (name == "testcase") self.current_ = nullptr;
    }
    static void text(void* data, const XML_Char* chars, int length) {
        auto& self = *static_cast<XmlReport*>(data);
        if (self.in_failure_) {
            self.current_->failures.back().append(chars, static_cast<std::size_t>(length));
        }
    }

    Report report_;
    ReportedCase* current_ = nullptr;
    bool in_failure_ = false;
};

// GoogleTest's JSON report: each test's failures, and its properties as members of its own.
Report parse_json_report(const std::string& text) {
    const std::set<std::string> standard = {"name",      "file", "line",      "status",  "result",
                                            "timestamp", "time", "classname", "failures"};
    Report report;
    const nlohmann::ordered_json json = nlohmann::ordered_json::parse(text);
    for (const auto& suite : json.at("testsuites")) {
        for (const auto& test : suite.at("testsuite")) {
            ReportedCase& reported = report[test.at("name").get<std::string>()];
            // A report written at the start of a run, before any case ran, places none.
            if (test.contains("file")) {
                reported.place = test.at("file").get<std::string>() + ":" +
                                 std::to_string(test.at("line").get<int>());
            }
            reported.skipped = test.at("result") == "SKIPPED";
            if (test.contains("failures")) {
                for (const auto& failure : test.at("failures")) {
                    reported.failures.push_back(failure.at("failure").get<std::string>());
                    reported.split_last_failure();
                }
            }
            for (const auto& [key, value] : test.items()) {
                if (!standard.contains(key)) {
                    reported.properties.emplace_back(key, value.get<std::string>());
                }
            }
        }
    }
    return report;
}

struct ProgramRun {
    ExitStatus status;
    std::string console;  // standard output and standard error, one after the other
    Report report;
};

enum class Format { xml, json, none };

class ReportTest : public test_support::BuiltProgramTest {
  protected:
    fs::path fake(std::string_view body) {
        return test_support::write_script(work_.path() / "fake-tavik", body);
    }

    fs::path report_file(Format format) const {
        return work_.path() / (format == Format::xml ? "report.xml" : "report.json");
    }

    ProgramRun run_program(const std::string& filter, const fs::path& tavik,
                           Format format = Format::xml, std::vector<EnvChange> env = {},
                           const std::vector<std::string>& arguments = {}) {
        const fs::path report_file = this->report_file(format);
        if (!keep_earlier_report_) fs::remove(report_file);
        env.insert(env.begin(), {"GTEST_OUTPUT", (format == Format::xml ? "xml:" : "json:") +
                                                     report_file.string()});
        const test_support::ProgramRun result = run_built(filter, tavik, env, arguments);
        ProgramRun program{result.status, result.output, {}};
        if (format == Format::none) return program;
        const std::string text = test_support::read_file(report_file);
        program.report = format == Format::xml ? XmlReport::parse(text) : parse_json_report(text);
        return program;
    }

    bool keep_earlier_report_ = false;
};

// ---- the whole message, at the line of the check in the case body --------------------------

// Where a failure must point: a line of the case's own function in the cases' source whose
// text holds `check`.
struct Place {
    const char* case_name;
    std::string check;
};

// The file and line of a reported failure ("file:line\n..."), checked against the source.
void expect_at_check(const std::string& reported, const Place& place) {
    SCOPED_TRACE("a failure must be reported at its check's line in the case body");
    const std::size_t colon = reported.find(':');
    const std::size_t feed = reported.find('\n');
    ASSERT_NE(colon, std::string::npos) << reported;
    ASSERT_LT(colon, feed) << reported;
    const fs::path file = reported.substr(0, colon);
    const int line = std::stoi(reported.substr(colon + 1, feed - colon - 1));
    // Relative to the source tree: the place names no folder of the machine that built it.
    EXPECT_EQ(file, fs::path("auto_pick_integration/cases/cases.cpp")) << reported.substr(0, feed);

    std::ifstream source(fs::path(SOURCE_TREE) / file);
    std::vector<std::string> lines;
    for (std::string text; std::getline(source, text);) lines.push_back(text);
    ASSERT_GE(line, 1);
    ASSERT_LE(static_cast<std::size_t>(line), lines.size()) << file;
    EXPECT_THAT(lines[line - 1], HasSubstr(place.check)) << file << ":" << line;
    // Inside the case's body: the nearest case definition above it is the case's.
    constexpr std::string_view kCase = "TEST_F(auto_pick_integration, ";
    int at = line - 1;
    while (at >= 0 && !lines[at].starts_with(kCase)) --at;
    ASSERT_GE(at, 0) << file << ":" << line << " is in no case body";
    EXPECT_EQ(lines[at], std::string(kCase) + place.case_name + ") {") << file << ":" << line;
}

struct NulRow {
    std::string name;
    const char* case_name;
    std::string fake_body;  // printf formats: "\0" is a NUL byte
    std::string message;    // as reported: each NUL shown as the two characters \0
    std::string check;      // text of the line the failure must point at
};

class NulRowTest : public ReportTest, public testing::WithParamInterface<NulRow> {};

TEST_P(NulRowTest, WholeMessageAtTheCheckInConsoleXmlAndJson) {
    const NulRow& row = GetParam();
    const fs::path tool = fake(row.fake_body);
    for (const Format format : {Format::xml, Format::json}) {
        SCOPED_TRACE(format == Format::xml ? "xml" : "json");
        const ProgramRun result = run_program(row.case_name, tool, format);
        EXPECT_EQ(result.status.describe(), "exit code 1") << result.console;
        EXPECT_THAT(result.console, HasSubstr(": Failure\n" + row.message + "\n"));
        const std::size_t failure_at = result.console.find(": Failure\n");
        ASSERT_NE(failure_at, std::string::npos) << result.console;
        const std::size_t line_start = result.console.rfind('\n', failure_at) + 1;
        expect_at_check(result.console.substr(line_start, failure_at - line_start) + "\n",
                        {row.case_name, row.check});

        const auto reported = result.report.find(row.case_name);
        ASSERT_NE(reported, result.report.end());
        ASSERT_EQ(reported->second.failures.size(), 1U);
        const std::string& failure = reported->second.failures.front();
        const std::size_t feed = failure.find('\n');
        EXPECT_EQ(failure.substr(feed + 1), row.message);
        expect_at_check(failure, {row.case_name, row.check});
    }
}

// The README's example failure points where the handoff case's check is.
TEST(ReadmeTest, ExampleFailurePointsAtTheCheck) {
    const std::string readme = test_support::read_file(fs::path(SOURCE_TREE) / "README.md");
    const std::string file = "auto_pick_integration/cases/cases.cpp:";
    const std::size_t at = readme.find(file);
    ASSERT_NE(at, std::string::npos);
    const std::size_t end = readme.find(": Failure\n", at);
    ASSERT_NE(end, std::string::npos);
    expect_at_check(readme.substr(at, end - at) + "\n",
                    {kHandoff, "expect_absent(out(), AUTO_PICK_TAG,"});
}

using test_support::kSilentCases;
using test_support::SilentCase;

std::vector<NulRow> nul_rows() {
    const std::string no_candidate =
        "expected stdout to contain a hookSpecificOutput line with <zqt-live-auto-pick>; got "
        "stdout:\n";
    std::vector<NulRow> rows = {
        {"startup_stdout_and_stderr", kStartup,
         R"(printf 'A\0hookSpecificOutput\0\n'; printf 'e\0r\0' >&2)",
         no_candidate + "A\\0hookSpecificOutput\\0\n\nstderr:\ne\\0r\\0",
         R"(fail(joined({statement, "; got stdout:\n")"},
        {"startup_stderr_on_nonzero_exit", kStartup,
         std::string("printf '%s\\n' '") + kGoodLine + R"('; printf 'x\0y\0z' >&2; exit 3)",
         "tavik plugin-session-start exited non-zero: status=exit code 3 stderr=x\\0y\\0z",
         R"(fail(joined({statement, " stderr=")"},
        {"startup_candidate_line", kStartup,
         R"(printf '{"hookSpecificOutput":"\0zqt-live-auto-pick\0"}\n')",
         R"(envelope must carry SessionStart hookEventName; got: {"hookSpecificOutput":"\0zqt-live-auto-pick\0"})",
         R"(fail(joined({statement, "; got: ")"},
    };
    for (const SilentCase& c : kSilentCases) {
        rows.push_back({std::string(c.short_name) + "_stdout", c.name,
                        R"(printf 'A\0<zqt-live-auto-pick>\0tail\n')",
                        c.stdout_statement + "; got stdout:\nA\\0<zqt-live-auto-pick>\\0tail\n",
                        "expect_absent(out(), AUTO_PICK_TAG"});
        rows.push_back(
            {std::string(c.short_name) + "_stderr", c.name, R"(printf 'B\0auto-pick\0tail\n' >&2)",
             c.stderr_statement +
                 "; got stderr:\nB\\0auto-pick\\0tail\n\nhint: standard error may hold "
                 "anything but the text auto-pick; line 1 holds it: B\\0auto-pick\\0tail",
             R"(expect_absent(err(), "auto-pick")"});
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(NulInEachStreamOfEachCase, NulRowTest, testing::ValuesIn(nul_rows()),
                         row_name);

// Failures raised by the shared machinery point at the body's line that took the step.
TEST_F(ReportTest, MachineryFailuresPointAtTheStepInTheCaseBody) {
    const fs::path tool = fake("exit 0");
    fs::permissions(tool, fs::perms::owner_read | fs::perms::owner_write);
    ProgramRun result = run_program(kVeyra, tool);
    ASSERT_EQ(result.report[kVeyra].failures.size(), 1U) << result.console;
    EXPECT_THAT(result.report[kVeyra].failures[0],
                HasSubstr("\nfailed to run tavik plugin-session-start: cannot start "));
    expect_at_check(result.report[kVeyra].failures[0], {kVeyra, "run(WRAPPER_STARTUP_PAYLOAD)"});

    result = run_program(kClear, work_.path());  // a directory: not a built tool
    ASSERT_EQ(result.report[kClear].failures.size(), 1U) << result.console;
    EXPECT_THAT(result.report[kClear].failures[0], HasSubstr("\ntavik binary must be built: "));
    expect_at_check(result.report[kClear].failures[0], {kClear, "run(clear_payload("});
}

// GoogleTest's own option stops at the failure, as the check reports it, with the case's home
// still there for a look in the debugger; killed there, the program leaves it to the next run.
TEST_F(ReportTest, BreakOnFailureStopsAtTheFailure) {
    const fs::path tool = fake("echo '<zqt-live-auto-pick>'");
    const ProgramRun result =
        run_program(kVeyra, tool, Format::none, {{"GTEST_BREAK_ON_FAILURE", "1"}});
    EXPECT_THAT(result.status.describe(), testing::StartsWith("killed by signal 5 (SIGTRAP)"))
        << result.console;
    EXPECT_THAT(result.console, HasSubstr(": Failure\nveyra-wrapper session must NOT emit"));
    EXPECT_FALSE(fs::is_empty(tmpdir_)) << "the home went before the stop";
    EXPECT_EQ(run_program(kVeyra, fake("exit 0"), Format::none).status.describe(), "exit code 0");
}

// ---- what the tool was given, for every case, passed or failed ------------------------------

using Properties = std::vector<std::pair<std::string, std::string>>;

std::string environment_of(const std::string& home, const Properties& extra) {
    std::string lines = "export ZQT_HOME=" + home + "\nexport HOME=" + home +
                        "\nexport USERPROFILE=" + home +
                        "\nunset TAVIK_HANDOFF_CHILD\nunset ZQT_TRAMPOLINE_GUARD"
                        "\nunset TAVIK_ECHO_COMMUNE\nunset TAVIK_SKIP_RESUME"
                        "\nunset CLAUDE_CODE_TEAM_NAME";
    for (const auto& [name, value] : extra)
        lines.append("\nexport ").append(name).append("=").append(value);
    return lines;
}

// Answers every case with the auto-pick block and a note on standard error, so the clean
// startup passes and the three silent cases fail; the veyra case also exits 7.
constexpr const char* kAnswerAll = R"SH(payload=$(cat)
printf '%s\n' "$GOOD_LINE"
printf 'note\n' >&2
case "$payload" in *veyra*) exit 7 ;; esac)SH";

void expect_properties(const Report& report, const std::string& tool,
                       const std::string& command_line, const fs::path& tmpdir) {
    const std::string session = "00000000-0000-4000-8000-000000000000";
    const std::string startup = R"({"source":"startup","session_id":")" + session + "\"}";
    const std::map<std::string, std::pair<std::string, Properties>> expected = {
        {kStartup, {startup, {}}},
        {kVeyra,
         {R"({"source":"startup","agent_type":"veyra","session_id":")" + session + "\"}", {}}},
        {kHandoff, {startup, {{"TAVIK_HANDOFF_CHILD", "1"}}}},
        {kClear,
         {R"({"source":"clear","session_id":")" + session + "\"}",
          {{"TAVIK_SESSION_ID", session}, {"ZQT_TRAMPOLINE_GUARD", "1"}}}},
    };
    ASSERT_EQ(report.size(), expected.size());
    for (const auto& [name, want] : expected) {
        SCOPED_TRACE(name);
        const ReportedCase& reported = report.at(name);
        EXPECT_EQ(reported.failures.size(), name == kStartup ? 0U : 1U);
        // The test itself is placed at its case's definition, not at the registration.
        expect_at_check(reported.place + "\n",
                        {name.c_str(), "TEST_F(auto_pick_integration, " + name + ") {"});
        std::string home;
        for (const auto& [key, value] : reported.properties) {
            if (key == "scratch_home") home = value;
        }
        EXPECT_EQ(fs::path(home).parent_path(), tmpdir);
        const std::string stdout_bytes = std::to_string(std::string(kGoodLine).size() + 1);
        EXPECT_EQ(reported.properties,
                  (Properties{{"kind", "integration"},
                              {"scratch_home", home},
                              {"tool", tool},
                              {"command_line", command_line},
                              {"environment", environment_of(home, want.second)},
                              {"payload", want.first},
                              {"exit_status", name == kVeyra ? "exit code 7" : "exit code 0"},
                              {"stdout_bytes", stdout_bytes},
                              {"stderr_bytes", "5"}}));
    }
}

TEST_F(ReportTest, EveryCaseRecordsWhatTheToolWasGivenInXmlAndJson) {
    const fs::path tool = fake(kAnswerAll);
    for (const Format format : {Format::xml, Format::json}) {
        SCOPED_TRACE(format == Format::xml ? "xml" : "json");
        const ProgramRun result = run_program("*", tool, format, {{"GOOD_LINE", kGoodLine}});
        EXPECT_EQ(result.status.describe(), "exit code 1") << result.console;
        EXPECT_THAT(result.console, HasSubstr("3 FAILED TESTS"));
        expect_properties(result.report, tool.string(), tool.string() + " plugin-session-start",
                          tmpdir_);
        // Each failure, on the console and in the report, is followed by what its tool was
        // given; a pass shows none of it.
        EXPECT_THAT(result.console, testing::Not(HasSubstr("scratch_home")));
        std::size_t shown = 0;
        for (std::size_t at = result.console.find("tavik plugin-session-start was given:\n");
             at != std::string::npos;
             at = result.console.find("tavik plugin-session-start was given:\n", at + 1)) {
            ++shown;
        }
        EXPECT_EQ(shown, 3U) << result.console;
        for (const auto& [name, reported] : result.report) {
            SCOPED_TRACE(name);
            if (name == kStartup) {
                EXPECT_TRUE(reported.inputs.empty());
                continue;
            }
            ASSERT_EQ(reported.inputs.size(), 1U);
            const std::string inputs =
                "\n\ntavik plugin-session-start was given:\n"
                "  command line: " +
                reported.property("command_line") +
                "\n  environment:\n    export ZQT_HOME=" + reported.property("scratch_home") + "\n";
            EXPECT_THAT(reported.inputs[0], testing::StartsWith(inputs));
            std::string ending = "\n  payload: " + reported.property("payload");
            if (name == kClear) {
                // The clear case's key input too: the live record it wrote, as it wrote it.
                const fs::path folder =
                    fs::path(reported.property("scratch_home")) / "tavikery/phase33-test-clear";
                ending += "\n  live record:\n    " + (folder / "ready").string() +
                          " (empty)\n    " + (folder / "info.json").string() + ": " +
                          R"({"tavik_id":"phase33-test-clear","started":"2026-05-16 00:00:00 PDT",)"
                          R"("mode":"listen","pid":)";
                EXPECT_THAT(reported.inputs[0], HasSubstr(ending));
                // Ends naming a process in both members.
                const std::string& given = reported.inputs[0];
                const std::string tail = R"(,"state":"live","parent_pid":)";
                const std::size_t at = given.rfind(tail);
                ASSERT_NE(at, std::string::npos) << given;
                const std::string pid = given.substr(at + tail.size());
                EXPECT_TRUE(pid.size() > 1 && pid.back() == '}' &&
                            pid.find_first_not_of("0123456789") == pid.size() - 1)
                    << pid;
                continue;
            }
            EXPECT_THAT(reported.inputs[0], testing::EndsWith(ending));
            EXPECT_THAT(result.console, HasSubstr(reported.inputs[0]));
        }
    }
}

TEST_F(ReportTest, CommandLineIncludesTheLauncher) {
    const fs::path tool = fake(kAnswerAll);
    const ProgramRun result = run_program(
        "*", tool, Format::xml, {{"GOOD_LINE", kGoodLine}, {"TAVIK_RUNNER", "env LAUNCHED=it's"}});
    expect_properties(result.report, tool.string(),
                      R"(env 'LAUNCHED=it'\''s' )" + tool.string() + " plugin-session-start",
                      tmpdir_);
}

// ---- a report belongs to the run that wrote it ----------------------------------------------

struct EndingRow {
    std::string name;
    std::string fake_body;  // the tool of the run that ends early; its parent is the program
    std::string status;
    // The failure each case must show, by case; a case not listed must not be in the report.
    std::map<std::string, std::string> failures;
    std::vector<EnvChange> env = {};
    std::vector<std::string> arguments = {};
    std::string filter = "*";
    std::string flagfile = {};  // when not empty, given in a flag file (--gtest_flagfile)
};

class EndingRowTest : public ReportTest, public testing::WithParamInterface<EndingRow> {};

// A passing report of an earlier run lies in the report's place; a run that is killed,
// interrupted, or ends before its cases, must not leave it there: the report then shows this
// run's cases as failed.
TEST_P(EndingRowTest, LeavesAReportOfItsOwnNeverAnEarlierOne) {
    const EndingRow& row = GetParam();
    for (const Format format : {Format::xml, Format::json}) {
        SCOPED_TRACE(format == Format::xml ? "xml" : "json");
        keep_earlier_report_ = false;
        const ProgramRun earlier = run_program("*", fake(R"SH(payload=$(cat)
case "$payload" in *clear*|*veyra*) exit 0 ;; esac
[ "$TAVIK_HANDOFF_CHILD" = 1 ] || printf '%s\n' "$GOOD_LINE")SH"),
                                               format, {{"GOOD_LINE", kGoodLine}});
        ASSERT_EQ(earlier.status.describe(), "exit code 0") << earlier.console;
        ASSERT_EQ(earlier.report.size(), 4U) << earlier.console;
        keep_earlier_report_ = true;
        std::vector<std::string> arguments = row.arguments;
        if (!row.flagfile.empty()) {
            test_support::write_file(work_.path() / "flags", row.flagfile);
            arguments.push_back("--gtest_flagfile=" + (work_.path() / "flags").string());
        }
        const fs::path tool = fake(row.fake_body);
        const ProgramRun ended = run_program(row.filter, tool, format, row.env, arguments);
        EXPECT_EQ(ended.status.describe(), row.status) << ended.console;
        std::map<std::string, std::string> failures;
        for (const auto& [name, reported] : ended.report) {
            if (reported.skipped) {
                failures[name] = "not run";
                continue;
            }
            ASSERT_EQ(reported.failures.size(), 1U) << name << " passed in the report";
            // Every report names the tool, a failure the program wrote for a case too.
            EXPECT_EQ(reported.property("tool"), tool.string()) << name;
            const std::string& failure = reported.failures[0];
            failures[name] = failure.substr(failure.find('\n') + 1);
        }
        EXPECT_EQ(failures, row.failures);
        // A program killed outright cannot remove its scratch home; a later run does.
        for (const auto& entry : fs::directory_iterator(tmpdir_)) fs::remove_all(entry.path());
    }
}

std::vector<EndingRow> ending_rows() {
    constexpr const char* kNoResult =
        "no result: the program ended before it could report this case (stopped by an error on "
        "its standard error, or killed outright, e.g. by a timeout or the out-of-memory killer)";
    // Cases an interrupt kept from starting are not run, while the run ends by the signal.
    const std::string not_started = "not run";
    const std::map<std::string, std::string> all_without_a_result = {
        {kClear, kNoResult}, {kStartup, kNoResult}, {kHandoff, kNoResult}, {kVeyra, kNoResult}};
    const std::string none =
        "no result: no case matches the filter, so nothing was tested (the console lists the "
        "cases)";
    return {
        // Ended before any case, by a usage error, an abort in GoogleTest, or an internal flag.
        {"wrong_setting",
         "exit 0",
         "exit code 2",
         all_without_a_result,
         {{"TAVIK_RUN_TIMEOUT", "30s"}}},
        {"repeat_refused", "exit 0", "exit code 2", all_without_a_result, {}, {"--gtest_repeat=2"}},
        {"streaming_refused",
         "exit 0",
         "exit code 2",
         all_without_a_result,
         {},
         {"--gtest_stream_result_to=localhost:9"}},
        {"abort_in_googletest",
         "exit 0",
         "killed by signal 6 (SIGABRT)",
         all_without_a_result,
         {},
         {},
         "*",
         "--gtest_stream_result_to=localhost:9\n"},
        {"death_test_flag",
         "exit 0",
         "exit code 1",
         all_without_a_result,
         {},
         {"--gtest_internal_run_death_test=x|1|1|1"}},
        {"no_case_selected",
         "exit 0",
         "exit code 1",
         {{kClear, none}, {kStartup, none}, {kHandoff, none}, {kVeyra, none}},
         {},
         {},
         "nothing_matches_this"},
        // As CTest before 3.27 ends a case at its timeout, or the out-of-memory killer.
        {"killed_outright", "kill -KILL $PPID; exec sleep 1000", "killed by signal 9 (SIGKILL)",
         all_without_a_result},
        // Its report names the cases it selected, no others.
        {"filtered_and_killed_outright",
         "kill -KILL $PPID; exec sleep 1000",
         "killed by signal 9 (SIGKILL)",
         {{kStartup, kNoResult}},
         {},
         {},
         kStartup},
        // The case that was running winds down with what the tool printed; the rest fail at
        // once, and the report is written before the signal ends the program.
        {"interrupted",
         "printf before; kill -TERM $PPID; exec sleep 1000",
         "killed by signal 15 (SIGTERM)",
         {{kClear, "interrupted by SIGTERM; got stdout:\nbefore\nstderr:\n"},
          {kStartup, not_started},
          {kHandoff, not_started},
          {kVeyra, not_started}}},
    };
}

INSTANTIATE_TEST_SUITE_P(RunsThatEndEarly, EndingRowTest, testing::ValuesIn(ending_rows()),
                         [](const auto& info) { return info.param.name; });

// CTest lists the cases with GTEST_OUTPUT still set: a listing is no run, writes no report, and
// leaves the last run's failures in place.
TEST_F(ReportTest, AListingLeavesTheReportAsItWas) {
    for (const Format format : {Format::xml, Format::json}) {
        SCOPED_TRACE(format == Format::xml ? "xml" : "json");
        keep_earlier_report_ = false;
        const ProgramRun failed = run_program(kVeyra, fake("echo '<zqt-live-auto-pick>'"), format);
        ASSERT_EQ(failed.report.at(kVeyra).failures.size(), 1U) << failed.console;
        const std::string before = test_support::read_file(report_file(format));
        keep_earlier_report_ = true;
        // Listed even where a setting would stop a run: CTest then runs each case, which fails.
        const ProgramRun listed = run_program(
            "*", fake("exit 0"), format, {{"TAVIK_RUN_TIMEOUT", "30s"}}, {"--gtest_list_tests"});
        EXPECT_EQ(listed.status.describe(), "exit code 0") << listed.console;
        EXPECT_THAT(listed.console, HasSubstr("  " + std::string(kVeyra) + "\n"));
        EXPECT_EQ(test_support::read_file(report_file(format)), before);
    }
}

#ifndef _WIN32
// A name ending in a backslash is a file's name here, not a folder's: a regular file there
// becomes this run's report. The run is killed outright: its report was placed before any case.
TEST_F(ReportTest, ANameEndingInABackslashIsAFileOfItsOwn) {
    const fs::path target = work_.path() / "report\\";
    test_support::write_file(target, "an earlier run's pass");
    const test_support::ProgramRun killed =
        run_built("*", fake("kill -KILL $PPID; exec sleep 1000"),
                  {{"GTEST_OUTPUT", "xml:" + target.string()}});
    EXPECT_EQ(killed.status.describe(), "killed by signal 9 (SIGKILL)") << killed.output;
    EXPECT_THAT(test_support::read_file(target), HasSubstr(R"(failures="4")"));
    // A program killed outright cannot remove its scratch home; a later run does.
    for (const auto& entry : fs::directory_iterator(tmpdir_)) fs::remove_all(entry.path());
}

// The repair writes a new file beside the report, never through what lies at that name.
TEST_F(ReportTest, TheRepairWritesNothingThroughALinkBesideTheReport) {
    const fs::path victim = work_.path() / "victim";
    test_support::write_file(victim, "keep");
    fs::path beside = report_file(Format::json);
    beside += ".repaired";
    fs::create_symlink(victim, beside);
    const ProgramRun result =
        run_program(kVeyra, fake(R"(printf '<zqt-live-auto-pick> \303\251')"), Format::json);
    EXPECT_EQ(test_support::read_file(victim), "keep");
    EXPECT_TRUE(fs::is_symlink(beside));
    // Unrepaired, the report still parses, with the bytes as GoogleTest escaped them.
    EXPECT_EQ(result.report.at(kVeyra).failures.size(), 1U);
}
#endif

// Text XML cannot carry (bytes that are not UTF-8, U+FFFE, U+FFFF), in the tool's output and in
// the scratch home's path, reaches the reports as U+FFFD, and the console shows the same: the
// XML report stays well-formed, the JSON one valid UTF-8.
TEST_F(ReportTest, ReportIsWellFormedWhateverTheToolPrintsAndThePathsHold) {
    const fs::path odd_tmpdir = tmpdir_ / "odd\xFF\xEF\xBF\xBF";
    fs::create_directory(odd_tmpdir);
    for (const Format format : {Format::xml, Format::json}) {
        SCOPED_TRACE(format == Format::xml ? "xml" : "json");
        const ProgramRun result = run_program(
            kVeyra,
            fake(R"(printf '<zqt-live-auto-pick> \357\277\276|\357\277\277|\377|\342\202')"),
            format, {{"TMPDIR", odd_tmpdir.string()}, {"TAVIK_KEEP_FAILED_HOMES", "1"}});
        EXPECT_THAT(result.console,
                    HasSubstr("got stdout:\n<zqt-live-auto-pick> \uFFFD|\uFFFD|\uFFFD|\uFFFD\n"));
        const ReportedCase& reported = result.report.at(kVeyra);
        ASSERT_EQ(reported.failures.size(), 1U);
        EXPECT_THAT(
            reported.failures[0],
            testing::EndsWith("got stdout:\n<zqt-live-auto-pick> \uFFFD|\uFFFD|\uFFFD|\uFFFD"));
        for (const char* property : {"scratch_home", "rerun_script"}) {
            EXPECT_THAT(reported.property(property),
                        testing::StartsWith((tmpdir_ / "odd\uFFFD\uFFFD").string()));
        }
    }
    fs::remove_all(odd_tmpdir);
}

// A tool's literal backslash-u text (Python's json.dumps writes "caf\u00e9") is no escape of
// GoogleTest's: the repaired JSON report still parses, and shows it as printed.
TEST_F(ReportTest, JsonReportKeepsALiteralBackslashUAsPrinted) {
    const ProgramRun result = run_program(
        kVeyra, fake(R"(printf '<zqt-live-auto-pick> caf\\u00e9 \303\251')"), Format::json);
    const ReportedCase& reported = result.report.at(kVeyra);
    ASSERT_EQ(reported.failures.size(), 1U) << result.console;
    EXPECT_THAT(reported.failures[0],
                testing::EndsWith("<zqt-live-auto-pick> caf\\u00e9 \xC3\xA9"));
}

// GoogleTest's JSON writer escapes each byte above 0x7F on its own; the repaired report carries
// the text the console shows, in the tool's output and in the scratch home's path.
TEST_F(ReportTest, JsonReportCarriesTheTextTheConsoleShows) {
    const fs::path accented_tmpdir = tmpdir_ / "\xC3\xA9t\xC3\xA9";
    fs::create_directory(accented_tmpdir);
    const ProgramRun result = run_program(
        kVeyra, fake(R"(printf '<zqt-live-auto-pick> \303\251|\357\277\276|\377|\342\202')"),
        Format::json, {{"TMPDIR", accented_tmpdir.string()}});
    fs::remove(accented_tmpdir);
    const std::string shown = "got stdout:\n<zqt-live-auto-pick> \xC3\xA9|\uFFFD|\uFFFD|\uFFFD";
    EXPECT_THAT(result.console, HasSubstr(shown + "\n"));
    const ReportedCase& reported = result.report.at(kVeyra);
    ASSERT_EQ(reported.failures.size(), 1U);
    EXPECT_THAT(reported.failures[0], testing::EndsWith(shown));
    EXPECT_THAT(reported.property("scratch_home"), testing::StartsWith(accented_tmpdir.string()));
}

// A tool's controls: erasing its own line, colours, hidden text, a C1 control, DEL.
constexpr const char* kControls =
    R"(printf '<zqt-live-auto-pick>\r\033[2K\033]11;#000000\007\033[8m\302\233x\177\t.\n')";

// To a pipe or a file only the controls that no report can carry are escaped, as `ls` and `git`
// do, and the report shows the same text: a carriage return stays one.
TEST_F(ReportTest, ControlsReachAPipeAsTheReportShowsThem) {
    const std::string shown =
        "got "
        "stdout:\n<zqt-live-auto-pick>\r\\x1b[2K\\x1b]11;#000000\\x07\\x1b[8m\302\233x\177\t.\n";
    for (const Format format : {Format::xml, Format::json}) {
        SCOPED_TRACE(format == Format::xml ? "xml" : "json");
        const ProgramRun result = run_program(kVeyra, fake(kControls), format);
        EXPECT_THAT(result.console, HasSubstr(shown + "\n"));
        EXPECT_EQ(result.console.find('\033'), std::string::npos) << "a raw escape reached the log";
        const ReportedCase& reported = result.report.at(kVeyra);
        ASSERT_EQ(reported.failures.size(), 1U);
        // An XML reader gives a carriage return in text back as a line feed (XML's handling of
        // line ends); the control the XML cannot carry shows escaped.
        std::string expected = shown;
        if (format == Format::xml) expected.replace(expected.find('\r'), 1, "\n");
        EXPECT_THAT(reported.failures[0], testing::EndsWith(expected));
    }
}

#ifndef _WIN32
// On a terminal every control is escaped, so that none can hide or fake a verdict there.
TEST_F(ReportTest, ControlsReachATerminalEscaped) {
    const std::string console = console_on_terminal(kVeyra, fake(kControls));
    EXPECT_THAT(console, HasSubstr("got stdout:\n<zqt-live-auto-pick>\\r\\x1b[2K\\x1b]11;#000000"
                                   "\\x07\\x1b[8m\\u009bx\\x7f\t.\n\n"));
    for (const char raw : {'\r', '\033', '\007', '\177'}) {
        EXPECT_EQ(console.find(raw), std::string::npos)
            << "a raw control character reached the terminal: " << static_cast<int>(raw);
    }
    EXPECT_EQ(console.find("\302\233"), std::string::npos) << "a raw C1 control";
}
#endif

// A report of nearly a MiB of mixed text (all a message shows whole), well-formed and not: every
// character comes out in either report as the console shows it.
TEST_F(ReportTest, ReportsKeepEveryCharacterOfALongOutput) {
    std::string pattern;
    for (int i = 0; i < 140000; ++i) pattern += "\xC3\xA9\xEF\xBF\xBF\xE2\x82";  // é U+FFFF cut
    test_support::write_file(work_.path() / "output", "<zqt-live-auto-pick>" + pattern);
    std::string repaired;
    for (int i = 0; i < 140000; ++i) repaired += "\xC3\xA9\uFFFD\uFFFD";
    for (const Format format : {Format::xml, Format::json}) {
        const ProgramRun result =
            run_program(kVeyra, fake("cat \"" + (work_.path() / "output").string() + "\""), format);
        const ReportedCase& reported = result.report.at(kVeyra);
        ASSERT_EQ(reported.failures.size(), 1U);
        EXPECT_TRUE(reported.failures[0].ends_with("got stdout:\n<zqt-live-auto-pick>" + repaired))
            << "a character of a long output came out changed";
    }
}

// GoogleTest does not check that its report was written: under a file-size limit the report
// stays cut short and the run would pass. A limit that leaves no room for the report at all is
// found before any case, the way the report is written; one that takes this run's small
// provisional report but not GoogleTest's (a failure showing 64 KiB) fails the run, and the
// report keeps this run's failures.
TEST_F(ReportTest, AReportNotWrittenWholeFailsTheRun) {
#if AUTO_PICK_SANITIZED
    GTEST_SKIP() << "sanitizer runtimes write a file before the program starts";
#endif
    const std::string report = report_file(Format::none).string();
    const struct {
        const char* blocks;  // ulimit -f, in 512-byte blocks
        const char* status;
        std::string said;
    } rows[] = {
        {"0", "exit code 2",
         "auto_pick_integration: the report " + report + " cannot be written: File too large\n"},
        {"16", "exit code 1",
         "auto_pick_integration: the report " + report +
             " was not written whole (a full disk or a file-size limit?), so the run fails\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.blocks);
        launch_prefix_ = {
            "/bin/sh", "-c",
            std::string("trap '' XFSZ; ulimit -f ") + row.blocks + R"(; exec "$0" "$@")"};
        const ProgramRun result = run_program(
            kVeyra, fake("cat >/dev/null; printf '<zqt-live-auto-pick>'; head -c 65536 /dev/zero"),
            Format::none);
        EXPECT_EQ(result.status.describe(), row.status) << result.console.substr(0, 2000);
        EXPECT_THAT(result.console, HasSubstr(row.said));
    }
    EXPECT_THAT(test_support::read_file(report), HasSubstr("no result: the program ended before"));
}

#ifndef _WIN32
// A target this run cannot replace is refused before any case, found the way every report is
// placed (a new file beside it, renamed over it), and one that is no regular file (a folder, a
// named pipe, a link, one that leads nowhere): what is there stays as it was, and the run says
// why with a usage error.
TEST_F(ReportTest, AReportTargetThisRunCannotReplaceIsRefusedBeforeAnyCase) {
    const fs::path folder = work_.path() / "reports";
    fs::create_directory(folder);
    const fs::path earlier = folder / "earlier.xml";
    test_support::write_file(earlier, "an earlier run's pass");
    fs::create_directory(folder / "folder.xml");
    struct Row {
        const char* name;
        fs::path target;
        std::vector<std::string> prefix;  // how the run is started
        std::string why;
    };
    const std::string not_regular = " is not a regular file; name a new file or a regular one";
    ASSERT_EQ(mkfifo((folder / "fifo.xml").c_str(), 0600), 0);
    fs::create_symlink(earlier, folder / "link.xml");
    fs::create_symlink(folder / "gone.xml", folder / "dangling.xml");
    std::vector<Row> rows = {
        {"a_folder", folder / "folder.xml", {}, not_regular},
        {"a_fifo", folder / "fifo.xml", {}, not_regular},
        {"a_link", folder / "link.xml", {}, not_regular},
        {"a_link_that_leads_nowhere", folder / "dangling.xml", {}, not_regular}};
    if (geteuid() != 0) {
        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
        rows.push_back({"a_folder_that_refuses_a_new_file",
                        earlier,
                        {},
                        " cannot be written: Permission denied"});
    } else if (fs::exists("/usr/bin/unshare")) {
        rows.push_back({"a_read_only_mount",
                        earlier,
                        {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                         std::string(R"(mount --bind "$FOLDER" "$FOLDER" && )") +
                             R"(mount -o remount,bind,ro "$FOLDER" && exec "$0" "$@")"},
                        " cannot be written: Read-only file system"});
    }
    // An immutable file, where this file system keeps the attribute and the test may set it.
    const fs::path immutable = folder / "immutable.xml";
    test_support::write_file(immutable, "an earlier run's pass");
    const auto attribute = [&](const char* change) {
        const std::string command =
            "/usr/bin/chattr " + std::string(change) + " " + immutable.string() + " 2>/dev/null";
        // NOLINTNEXTLINE(cert-env33-c): a fixed program by its full path
        return std::system(command.c_str()) == 0;
    };
    if (geteuid() == 0 && attribute("+i")) {
        rows.push_back(
            {"an_immutable_file", immutable, {}, " cannot be written: Operation not permitted"});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        launch_prefix_ = row.prefix;
        const ProgramRun result =
            run_program(kStartup, fake(kAnswerAll), Format::none,
                        {{"GOOD_LINE", kGoodLine}, {"FOLDER", folder.string()}},
                        {"--gtest_output=xml:" + row.target.string()});
        EXPECT_EQ(result.status.describe(), "exit code 2") << result.console;
        EXPECT_EQ(result.console,
                  "auto_pick_integration: the report " + row.target.string() + row.why + "\n");
    }
    EXPECT_EQ(test_support::read_file(earlier), "an earlier run's pass");
    EXPECT_EQ(test_support::read_file(immutable), "an earlier run's pass");
    if (geteuid() == 0) (void)attribute("-i");
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_TRUE(fs::is_symlink(folder / "link.xml") && fs::is_fifo(folder / "fifo.xml") &&
                fs::is_symlink(folder / "dangling.xml") && fs::is_directory(folder / "folder.xml"))
        << "a target that is no regular file was replaced";
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 6)
        << "a run left a file beside the reports";
}

// Two runs on one report at once, as two CTest runs in one build: whichever ends last, the
// report is one whole report of one of them, never a splice of both. The passing run ends while
// the failing one writes its large report (any file at the report's name, or beside it, past
// 1 MB), or after 2000 looks.
TEST_F(ReportTest, TwoRunsAtOnceLeaveOneWholeReportOfOne) {
    const fs::path report = work_.path() / "shared.xml";
    const fs::path failing = test_support::write_script(
        work_.path() / "failing",
        "cat >/dev/null; printf '<zqt-live-auto-pick>'; head -c 2000000 /dev/zero | tr '\\0' x");
    const fs::path passing =
        test_support::write_script(work_.path() / "passing", R"SH(cat >/dev/null
looks=0
while [ $looks -lt 2000 ]; do
  for file in "$REPORT"*; do
    [ "$(stat -c %s "$file" 2>/dev/null || echo 0)" -gt 1000000 ] && break 2
  done
  looks=$((looks + 1))
done
printf '%s\n' "$GOOD_LINE")SH");
    const std::vector<EnvChange> env = {{"GTEST_OUTPUT", "xml:" + report.string()},
                                        {"REPORT", report.string()},
                                        {"GOOD_LINE", std::string(kGoodLine)}};
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const auto all = start_built("*", failing, env, {}, "failing-output");
        const auto one = start_built(kStartup, passing, env, {}, "passing-output");
        EXPECT_EQ(all->finish(std::chrono::seconds(60)).describe(), "exit code 1");
        EXPECT_EQ(one->finish(std::chrono::seconds(60)).describe(), "exit code 0");
        const std::string text = test_support::read_file(report);
        EXPECT_TRUE(text.starts_with("<?xml ") && text.ends_with("</testsuites>\n") &&
                    text.find('\0') == std::string::npos &&
                    text.find("<testsuites ") == text.rfind("<testsuites "))
            << "not one whole report: " << text.size() << " bytes";
        EXPECT_TRUE(text.find(R"(<testsuites tests="4" failures="4")") != std::string::npos ||
                    text.find(R"(<testsuites tests="1" failures="0")") != std::string::npos)
            << text.substr(0, 200);
    }
    for (const auto& entry : fs::directory_iterator(work_.path())) {
        EXPECT_EQ(entry.path().filename().string().find("unfinished"), std::string::npos)
            << entry.path();
    }
}
#endif

// ---- what a run tests, and what it says about it ----------------------------------------------

// A tool that announces auto-pick whatever it is given. (The build routes' broken tool also
// prints GoogleTest's skip mark, against the cases' own CTest registration.)
constexpr const char* kAnnounceEverywhere = R"(cat >/dev/null; printf '%s\n' "$GOOD_LINE")";

struct SelectionRow {
    std::string name;
    std::string filter;  // after "auto_pick_integration."
    std::vector<EnvChange> env;
    std::vector<std::string> arguments;
    std::string status;
    std::vector<std::string> console;              // each must be in the console
    std::vector<std::string> not_in_console = {};  // none may be in the console
};

class SelectionRowTest : public ReportTest, public testing::WithParamInterface<SelectionRow> {};

// Whatever GoogleTest settings the environment holds, a run runs the cases its command line
// selects, and a selection of no case fails: a broken tool cannot pass by being left untested.
TEST_P(SelectionRowTest, RunsWhatTheCommandLineSelects) {
    const SelectionRow& row = GetParam();
    std::vector<EnvChange> env = row.env;
    env.push_back({"GOOD_LINE", kGoodLine});
    const ProgramRun result =
        run_program(row.filter, fake(kAnnounceEverywhere), Format::none, env, row.arguments);
    EXPECT_EQ(result.status.describe(), row.status) << result.console;
    for (const std::string& text : row.console) EXPECT_THAT(result.console, HasSubstr(text));
    for (const std::string& text : row.not_in_console) {
        EXPECT_THAT(result.console, testing::Not(HasSubstr(text)));
    }
}

std::vector<SelectionRow> selection_rows() {
    const std::string three_failed = "[  FAILED  ] 3 tests, listed below:";
    const std::string cases =
        "The cases are:\n  auto_pick_integration.coexists_with_orbitane_reorientation_on_clear\n"
        "  auto_pick_integration.emits_auto_pick_on_clean_startup\n"
        "  auto_pick_integration.rejects_silently_when_handoff_child\n"
        "  auto_pick_integration.rejects_veyra_wrapper_agent_type\n";
    // Help names what the program needs and leaves out what it refuses or ignores; no case
    // runs, whatever else the command line holds.
    const std::vector<std::string> help = {"Usage: auto_pick_integration",
                                           "TAVIK_BIN=/path/to/tavik auto_pick_integration\n",
                                           "\n  TAVIK_RUNNER ",
                                           "\n  TAVIK_RUN_TIMEOUT ",
                                           "\n  TAVIK_CAPTURE_LIMIT ",
                                           "(default: " + std::to_string(kDefaultCaptureLimit) +
                                               ", " + std::to_string(kDefaultCaptureLimit >> 20) +
                                               " MiB)\n",
                                           "\n  TAVIK_KEEP_FAILED_HOMES=1\n",
                                           "\nExit status:\n  0 ",
                                           "\n  --gtest_filter=POSITIVE_PATTERNS"};
    const std::vector<std::string> not_in_help = {"stream_result_to", "--gtest_repeat",
                                                  "environment variable", "[ RUN      ]",
                                                  "auto_pick_integration: tavik under test"};
    return {
        {"help", "*", {}, {"--help"}, "exit code 0", help, not_in_help},
        {"help_short", "*", {}, {"-h"}, "exit code 0", help, not_in_help},
        {"help_question_mark",
         "*",
         {},
         {"--gtest_brief=1", "-?"},
         "exit code 0",
         help,
         not_in_help},
        {"filter_in_the_environment",
         "*",
         {{"GTEST_FILTER", "*clean*"}},
         {},
         "exit code 1",
         {three_failed, "ignored from the environment: GTEST_FILTER ("}},
        {"shards_in_the_environment",
         "*",
         {{"GTEST_TOTAL_SHARDS", "2"}, {"GTEST_SHARD_INDEX", "1"}},
         {},
         "exit code 1",
         {three_failed, "ignored from the environment: GTEST_TOTAL_SHARDS, GTEST_SHARD_INDEX ("}},
        // Streaming would connect, and GoogleTest ends the program when it cannot.
        {"results_streamed_by_the_environment",
         "*",
         {{"GTEST_STREAM_RESULT_TO", "127.0.0.1:9"}},
         {},
         "exit code 1",
         {three_failed,
          "ignored from the environment: GTEST_STREAM_RESULT_TO (results are not "
          "streamed; the reports carry them)"}},
        {"results_streamed_by_the_command_line",
         "*",
         {},
         {"--gtest_stream_result_to=127.0.0.1:9"},
         "exit code 2",
         {"results are not streamed (--gtest_stream_result_to); the reports (--gtest_output) "
          "carry them"}},
        {"no_repeat_in_the_environment",
         "*",
         {{"GTEST_REPEAT", "0"}},
         {},
         "exit code 1",
         {three_failed}},
        // Brief output ends on GoogleTest's count of passes: from the environment it is ignored,
        // asked for on the command line its failed run still ends on its failures.
        {"brief_in_the_environment",
         "*",
         {{"GTEST_BRIEF", "1"}},
         {},
         "exit code 1",
         {three_failed, "ignored from the environment: GTEST_BRIEF ("}},
        {"brief_on_the_command_line",
         "*",
         {},
         {"--gtest_brief=1"},
         "exit code 1",
         {"[  PASSED  ] 1 test.\n[  FAILED  ] 3 tests.\n"}},
        // GoogleTest's summary and report show the last round alone; none runs no case.
        {"repeat_on_the_command_line",
         "*",
         {},
         {"--gtest_repeat=2"},
         "exit code 2",
         {"cases are not repeated (--gtest_repeat=2)"}},
        {"no_repeat_on_the_command_line",
         "*",
         {},
         {"--gtest_repeat=0"},
         "exit code 2",
         {"cases are not repeated (--gtest_repeat=0)"}},
        {"filter_matching_no_case",
         "nothing",
         {},
         {},
         "exit code 1",
         {"no case matches --gtest_filter=auto_pick_integration.nothing, so nothing was tested. " +
          cases}},
        {"tool_named_as_an_argument",
         "*",
         {},
         {"/path/to/tavik"},
         "exit code 2",
         {"unexpected argument '/path/to/tavik'", "TAVIK_BIN=/path/to/tavik "}},
        {"unknown_option",
         "*",
         {},
         {"--tavik=/path/to/tavik"},
         "exit code 2",
         {"unexpected argument '--tavik=/path/to/tavik'"}},
        // GoogleTest would print its whole help, options the program refuses among them.
        {"unknown_googletest_option",
         "*",
         {},
         {"--gtest_foo"},
         "exit code 2",
         {"auto_pick_integration: unknown option --gtest_foo; --help lists the options\n"},
         {"This program contains tests written using Google Test"}},
        // Matched as a whole name: a part of one, or two in one argument, is none.
        {"part_of_a_googletest_option",
         "*",
         {},
         {"--gtest_filt=*"},
         "exit code 2",
         {"auto_pick_integration: unknown option --gtest_filt=*; --help lists the options\n"},
         {"This program contains tests written using Google Test"}},
        {"two_googletest_options_in_one_argument",
         "*",
         {},
         {"--gtest_filter flagfile"},
         "exit code 2",
         {"auto_pick_integration: unknown option --gtest_filter flagfile; --help lists the "
          "options\n"},
         {"This program contains tests written using Google Test"}},
    };
}

INSTANTIATE_TEST_SUITE_P(WhateverTheEnvironmentHolds, SelectionRowTest,
                         testing::ValuesIn(selection_rows()),
                         [](const auto& info) { return info.param.name; });

// Before the first case the console names the tool under test and where that choice came
// from, and the launcher; outside any failure message.
TEST_F(ReportTest, ConsoleNamesTheToolUnderTestAndItsLauncher) {
    const fs::path tool = fake(kAnnounceEverywhere);
    const ProgramRun result = run_program(kStartup, tool, Format::none,
                                          {{"GOOD_LINE", kGoodLine}, {"TAVIK_RUNNER", "env"}});
    EXPECT_THAT(result.console,
                testing::StartsWith("auto_pick_integration: tavik under test: " + tool.string() +
                                    " (from TAVIK_BIN)\nauto_pick_integration: started through: "
                                    "env (from TAVIK_RUNNER)\n"));
    EXPECT_THAT(result.console, testing::Not(HasSubstr(": Failure")));
}

#ifndef _WIN32
// A tool named by a bare name is the one in the working directory, announced and run by its full
// path: never another of that name on the PATH.
TEST_F(ReportTest, ABareNameIsTheToolInTheWorkingDirectory) {
    const fs::path here = work_.path() / "here";
    const fs::path on_path = work_.path() / "on-path";
    fs::create_directory(here);
    fs::create_directory(on_path);
    test_support::write_script(here / "tavik", R"(cat >/dev/null; printf '%s\n' "$GOOD_LINE")");
    test_support::write_script(on_path / "tavik", "cat >/dev/null; exit 3");
    launch_prefix_ = {"/bin/sh", "-c", R"(cd "$HERE" && exec "$0" "$@")"};
    const ProgramRun result =
        run_program(kStartup, "tavik", Format::none,
                    {{"GOOD_LINE", kGoodLine},
                     {"HERE", here.string()},
                     {"PATH", on_path.string() + ":" + environment_variable("PATH").value_or("")}});
    EXPECT_THAT(result.console,
                testing::StartsWith("auto_pick_integration: tavik under test: " +
                                    (here / "tavik").string() + " (from TAVIK_BIN)\n"));
    EXPECT_EQ(result.status.describe(), "exit code 0") << result.console;
    // A failing case's rerun script names it so too (the veyra case fails on its announcement).
    const ProgramRun failed = run_program(
        kVeyra, "tavik", Format::xml,
        {{"GOOD_LINE", kGoodLine}, {"HERE", here.string()}, {"TAVIK_KEEP_FAILED_HOMES", "1"}});
    const std::string script = failed.report.at(kVeyra).property("rerun_script");
    EXPECT_THAT(test_support::read_file(script),
                HasSubstr(" | " + (here / "tavik").string() + " plugin-session-start\n"));
    for (const auto& entry : fs::directory_iterator(tmpdir_)) fs::remove_all(entry.path());
}

// The fixture that clears the report folder before CTest's cases removes only the case reports
// an earlier run left there: a parent's reports in a shared folder stay.
TEST_F(ReportTest, ClearingTheReportFolderRemovesOnlyTheCasesReports) {
    const fs::path folder = work_.path() / "shared-reports";
    fs::create_directory(folder);
    const std::set<std::string> others = {"parent_suite.xml", "auto_pick_integration.json",
                                          "auto_pick_integration.xml.keep"};
    for (const std::string& name : others) test_support::write_file(folder / name, "theirs");
    for (const char* name : {kClear, kStartup, kHandoff, kVeyra}) {
        test_support::write_file(folder / ("auto_pick_integration." + std::string(name) + ".xml"),
                                 "an earlier run's");
    }
    ToolCommand clear;
    clear.executable = CMAKE_COMMAND;
    clear.arguments = {"-Dreports=" + folder.string(), "-P",
                       (fs::path(SOURCE_TREE) / "cmake" / "clear_reports.cmake").string()};
    EXPECT_EQ(run(clear).status.describe(), "exit code 0");
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) left.insert(entry.path().filename());
    EXPECT_EQ(left, others);
}

// A tool that logs far more than a pipe holds on both streams before it reads its input passes:
// everything is captured, the byte counts say so.
TEST_F(ReportTest, EightMiBOnEachStreamBeforeTheInputPasses) {
    const ProgramRun result = run_program(kStartup, fake(R"SH(head -c 8388608 /dev/zero >&2
head -c 8388608 /dev/zero
cat >/dev/null; printf '\n%s\n' "$GOOD_LINE")SH"),
                                          Format::xml, {{"GOOD_LINE", kGoodLine}});
    EXPECT_EQ(result.status.describe(), "exit code 0") << result.console.substr(0, 2000);
    const ReportedCase& reported = result.report.at(kStartup);
    EXPECT_EQ(reported.property("stdout_bytes"),
              std::to_string(8388608 + 2 + std::string_view(kGoodLine).size()));
    EXPECT_EQ(reported.property("stderr_bytes"), "8388608");
}

// The program runs every case whatever sharding the environment asks for, and leaves those
// variables to the tool as they were, as it leaves every other.
TEST_F(ReportTest, ShardingVariablesStillReachTheTool) {
    const ProgramRun result = run_program(
        kVeyra,
        fake(R"(printf '<zqt-live-auto-pick> %s/%s' "$GTEST_TOTAL_SHARDS" "$GTEST_SHARD_INDEX")"),
        Format::none, {{"GTEST_TOTAL_SHARDS", "2"}, {"GTEST_SHARD_INDEX", "1"}});
    EXPECT_THAT(result.console, HasSubstr("got stdout:\n<zqt-live-auto-pick> 2/1\n"));
}

// The live record names the tool's parent, the program, in both members: a tool that trusts the
// record only when it names its parent passes the clear case, one that trusts it only when it
// does not fails it.
TEST_F(ReportTest, LiveRecordNamesTheToolsParent) {
    const struct {
        const char* tag_when;  // the tool prints the tag when the record names its parent: yes/no
        const char* status;
    } rows[] = {{"no", "exit code 0"}, {"yes", "exit code 1"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.tag_when);
        const ProgramRun result = run_program(kClear, fake(R"SH(cat >/dev/null
case "$(cat "$ZQT_HOME"/tavikery/*/info.json)" in
*"\"pid\":$PPID,"*"\"parent_pid\":$PPID}") parent=yes ;;
*) parent=no ;;
esac
[ "$parent" = "$TAG_WHEN" ] && printf '<zqt-live-auto-pick>\n')SH"),
                                              Format::none, {{"TAG_WHEN", row.tag_when}});
        EXPECT_EQ(result.status.describe(), row.status) << result.console;
    }
}
#endif

// The silent cases pass whatever the exit status; a tool that crashed there gets a note beside
// the pass, not a verdict.
TEST_F(ReportTest, APassDespiteAFailedToolIsNoted) {
    const std::string passed = "the case passed, but tavik plugin-session-start ";
    const struct {
        const char* tool;
        std::string note;  // empty: none
    } rows[] = {
        {"kill -SEGV $$", passed + "did not exit by itself: killed by signal 11 (SIGSEGV)"},
        {"echo 'Traceback (most recent call last):' >&2; exit 1",
         passed + "exited non-zero: exit code 1"},
        {"exit 0", ""},
        // As Go's encoding/json writes the tag by default: no text of it, yet a JSON reader's.
        {R"(printf '{"c":"\\u003czqt-live-auto-pick\\u003e"}\n')",
         "standard output holds the tag JSON-escaped (\\u003czqt-live-auto-pick\\u003e): the "
         "contract's check passes it, but a JSON reader decodes it to <zqt-live-auto-pick>"},
    };
    for (const auto& row : rows) {
        for (const Format format : {Format::xml, Format::json}) {
            SCOPED_TRACE(std::string(row.tool) + (format == Format::xml ? " xml" : " json"));
            ProgramRun result = run_program(kVeyra, fake(row.tool), format);
            EXPECT_EQ(result.status.describe(), "exit code 0") << result.console;
            EXPECT_TRUE(result.report[kVeyra].failures.empty());
            // Where CI shows it: a property named for it, beside the pass.
            EXPECT_EQ(result.report[kVeyra].property("note"), row.note);
            if (row.note.empty()) {
                EXPECT_THAT(result.console, testing::Not(HasSubstr("note:")));
            } else {
                EXPECT_THAT(result.console, HasSubstr("auto_pick_integration: note: " + row.note +
                                                      "\n[       OK ]"));
            }
        }
    }
    // A failed case says more than a note could.
    ProgramRun failed = run_program(kVeyra, fake("echo '<zqt-live-auto-pick>'; exit 3"));
    EXPECT_THAT(failed.console, testing::Not(HasSubstr("note:")));
    EXPECT_EQ(failed.report[kVeyra].property("note"), "");
}

// ---- a failing case kept for a rerun by hand -------------------------------------------------

// Shows, whatever the home's name, all the tool was given: arguments, launcher, environment,
// payload and the live record, whose process identifiers must name its parent. Every case
// fails on it.
constexpr const char* kShowWhatItWasGiven = R"SH(same=no
[ "$HOME" = "$ZQT_HOME" ] && [ "$USERPROFILE" = "$ZQT_HOME" ] && same=yes
printf '<zqt-live-auto-pick> args=%s launched=%s home=%s same=%s handoff=%s guard=%s session=%s commune=%s\n' \
    "$*" "${LAUNCHED-no}" "${ZQT_HOME##*-}" "$same" "${TAVIK_HANDOFF_CHILD-unset}" \
    "${ZQT_TRAMPOLINE_GUARD-unset}" "${TAVIK_SESSION_ID-unset}" "${TAVIK_ECHO_COMMUNE-unset}"
printf 'payload='; cat; printf '|\n'
for record in "$ZQT_HOME"/tavikery/*/info.json; do
    [ -f "$record" ] || continue
    # The program, or the script that reruns the tool: the tool's parent either way.
    sed "s/\"pid\":$PPID,/\"pid\":PARENT,/; s/\"parent_pid\":$PPID}/\"parent_pid\":PARENT}/" "$record"
    printf '|ready=%s\n' "$(cat "${record%/info.json}/ready" && echo empty)"
done)SH";

// With TAVIK_KEEP_FAILED_HOMES set, each failing case keeps its home with a script beside the
// failure; run by hand, elsewhere and in another environment, the script gives the tool what
// the case gave it, so the tool prints what the failure shows. A passing case keeps nothing.
TEST_F(ReportTest, FailingCaseKeepsItsHomeWithAScriptThatRerunsTheTool) {
    const fs::path tool = fake(kShowWhatItWasGiven);
    const ProgramRun result = run_program("*", tool, Format::xml,
                                          {{"TAVIK_KEEP_FAILED_HOMES", "1"},
                                           {"TAVIK_RUNNER", "env LAUNCHED=yes"},
                                           {"TAVIK_ECHO_COMMUNE", "leak"}});
    EXPECT_EQ(result.status.describe(), "exit code 1") << result.console;
    ASSERT_EQ(result.report.size(), 4U) << result.console;
    std::set<fs::path> scripts;
    for (const auto& [name, reported] : result.report) {
        SCOPED_TRACE(name);
        ASSERT_EQ(reported.failures.size(), 1U) << result.console;
        const fs::path script = reported.property("rerun_script");
        EXPECT_THAT(result.console,
                    HasSubstr("\nauto_pick_integration: home kept; rerun the tool by hand: " +
                              script.string() + "\n[  FAILED  ] auto_pick_integration." + name));
        EXPECT_EQ(script.filename(), "rerun.sh");
        EXPECT_EQ(script.parent_path().parent_path(), tmpdir_);
        scripts.insert(script);

        // What the tool printed in the case, as the failure shows it (the startup case's
        // message goes on with standard error).
        const std::string& failure = reported.failures[0];
        const std::string marker = "; got stdout:\n";
        std::string shown = failure.substr(failure.find(marker) + marker.size());
        if (name == kStartup) shown.resize(shown.rfind("\nstderr:\n"));
        // Both outputs whole beside the script.
        EXPECT_EQ(test_support::read_file(script.parent_path() / "stdout"), shown);
        EXPECT_EQ(fs::is_regular_file(script.parent_path() / "stderr"), true);

        ToolCommand rerun;
        rerun.executable = "/bin/sh";
        rerun.arguments = {script.string()};
        rerun.environment = {{"TAVIK_RUNNER", std::nullopt},
                             {"ZQT_HOME", "/elsewhere"},
                             {"HOME", "/elsewhere"},
                             {"TAVIK_HANDOFF_CHILD", "caller"},
                             {"TAVIK_ECHO_COMMUNE", "leak"}};
        const RunResult by_hand = run(rerun);
        EXPECT_EQ(by_hand.status.describe(), "exit code 0") << by_hand.err;
        EXPECT_EQ(by_hand.out, shown);
        EXPECT_THAT(shown, HasSubstr("launched=yes"));
        EXPECT_THAT(shown, HasSubstr("commune=unset"));
        if (name == kClear) {
            EXPECT_THAT(shown, HasSubstr(R"("pid":PARENT,)"));
        }
    }
    EXPECT_EQ(scripts.size(), 4U);
    std::set<fs::path> kept;
    for (const fs::directory_entry& entry : fs::directory_iterator(tmpdir_)) {
        kept.insert(entry.path() / "rerun.sh");
    }
    EXPECT_EQ(kept, scripts);
    for (const fs::path& script : scripts) fs::remove_all(script.parent_path());

    const ProgramRun passing =
        run_program(kStartup, fake(kAnnounceEverywhere), Format::xml,
                    {{"TAVIK_KEEP_FAILED_HOMES", "1"}, {"GOOD_LINE", kGoodLine}});
    EXPECT_EQ(passing.status.describe(), "exit code 0") << passing.console;
    EXPECT_THAT(passing.console, testing::Not(HasSubstr("home kept")));
}

// Running a kept home's script writes nothing through what the tool left in that home: a link
// in the live record's place is replaced, and the file it names stays as it is.
TEST_F(ReportTest, RerunScriptWritesNothingThroughWhatTheToolLeft) {
    const fs::path outside = work_.path() / "outside";
    test_support::write_file(outside, "outside\n");
    const fs::path tool = fake(R"(cat >/dev/null
for record in "$ZQT_HOME"/tavikery/*/info.json; do rm -f "$record"; ln -s "$OUTSIDE" "$record"; done
printf '<zqt-live-auto-pick>\n')");
    const ProgramRun result =
        run_program(kClear, tool, Format::xml,
                    {{"TAVIK_KEEP_FAILED_HOMES", "1"}, {"OUTSIDE", outside.string()}});
    EXPECT_EQ(result.status.describe(), "exit code 1") << result.console;
    ASSERT_EQ(result.report.size(), 1U) << result.console;
    const fs::path script = result.report.begin()->second.property("rerun_script");
    ToolCommand rerun;
    rerun.executable = "/bin/sh";
    rerun.arguments = {script.string()};
    const RunResult by_hand = run(rerun);
    EXPECT_EQ(by_hand.status.describe(), "exit code 0") << by_hand.err;
    EXPECT_EQ(test_support::read_file(outside), "outside\n");
    fs::remove_all(script.parent_path());
}

// The script runs what the case ran, as the case resolved it: a relative launcher is the one
// the case found from the program's folder, and a launcher word that reads like an assignment
// stays the command's name, which the case could not start either.
TEST_F(ReportTest, RerunScriptRunsTheLauncherAsTheCaseResolvedIt) {
    // Relative to this process's folder, where the program runs too.
    const std::string wrap =
        fs::relative(
            test_support::write_script(work_.path() / "wrap", R"(LAUNCHED=wrapped exec "$@")"))
            .string();
    const fs::path tool =
        fake(R"(cat >/dev/null; printf '<zqt-live-auto-pick> launched=%s\n' "${LAUNCHED-no}")");
    struct Row {
        std::string runner;
        bool starts;  // whether the case could start the tool
    };
    for (const Row& row : {Row{wrap, true}, Row{"X=1 env", false}}) {
        SCOPED_TRACE(row.runner);
        const ProgramRun result =
            run_program(kVeyra, tool, Format::xml,
                        {{"TAVIK_KEEP_FAILED_HOMES", "1"}, {"TAVIK_RUNNER", row.runner}});
        ASSERT_EQ(result.report.size(), 1U) << result.console;
        const fs::path script = result.report.begin()->second.property("rerun_script");
        ASSERT_FALSE(script.empty()) << result.console;
        // From another folder than the program's.
        ToolCommand rerun;
        rerun.executable = "/bin/sh";
        rerun.arguments = {"-c", R"(cd / && exec /bin/sh "$0")", script.string()};
        rerun.environment = {{"TAVIK_RUNNER", std::nullopt}};
        const RunResult by_hand = run(rerun);
        if (row.starts) {
            EXPECT_THAT(result.console, HasSubstr("launched=wrapped"));
            EXPECT_EQ(by_hand.out, "<zqt-live-auto-pick> launched=wrapped\n") << by_hand.err;
        } else {
            EXPECT_THAT(result.console, HasSubstr("cannot start X=1"));
            EXPECT_FALSE(by_hand.status.success());
            EXPECT_EQ(by_hand.out, "");
        }
        fs::remove_all(script.parent_path());
    }
}

}  // namespace
