// End to end: the built program against fake tools that each play one fault (or one allowed
// variation), checking that the program fails exactly where it must, with exactly the message
// it must give, and passes everything the contract allows.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "built_program.hpp"
#include "scratch_home.hpp"
#include "test_support.hpp"
#include "tool_command.hpp"
#include "tool_run.hpp"
#ifdef _WIN32
#include <windows.h>

#include "windows_text.hpp"
#endif

using namespace auto_pick;

namespace {

using test_support::PrintTo;
using test_support::row_name;

using test_support::kClear;
using test_support::kGoodLine;
using test_support::kHandoff;
using test_support::kStartup;
using test_support::kVeyra;

namespace fs = std::filesystem;
using test_support::ProgramRun;
using testing::HasSubstr;

using testing::Not;

#ifdef _WIN32
constexpr bool kWindows = true;
constexpr const char* kExeSuffix = ".exe";
#else
constexpr bool kWindows = false;
constexpr const char* kExeSuffix = "";
#endif

// The steps the compiled fake tool (FAULT_TOOL) plays, in the plan format its source describes.
class Plan {
  public:
    Plan& out(std::string_view bytes) { return with_bytes("out", bytes); }
    Plan& err(std::string_view bytes) { return with_bytes("err", bytes); }
    Plan& fill_out(unsigned long long count, unsigned char byte) {
        return step("fill-out " + std::to_string(count) + ' ' + std::to_string(byte));
    }
    Plan& fill_err(unsigned long long count, unsigned char byte) {
        return step("fill-err " + std::to_string(count) + ' ' + std::to_string(byte));
    }
    Plan& read_input() { return step("read-input"); }
    Plan& close_input() { return step("close-input"); }
    Plan& sleep_ms(int ms) { return step("sleep " + std::to_string(ms)); }
    // The steps after this one run in a copy of the tool that outlives it.
    Plan& background() { return step("background"); }
    Plan& close_outputs() { return step("close-outputs"); }
    Plan& touch(const fs::path& path) { return step("touch " + path.string()); }
    Plan& write_pid(const fs::path& path) { return step("write-pid " + path.string()); }
    Plan& show_env(std::string_view name) { return step("show-env " + std::string(name)); }
    Plan& raise_signal(int signal) { return step("raise " + std::to_string(signal)); }
    Plan& exit_with(int code) { return step("exit " + std::to_string(code)); }

    [[nodiscard]] const std::string& text() const { return text_; }

  private:
    Plan& step(const std::string& line) {
        text_ += line + '\n';
        return *this;
    }
    Plan& with_bytes(const char* verb, std::string_view bytes) {
        step(std::string(verb) + ' ' + std::to_string(bytes.size()));
        text_ += bytes;
        return *this;
    }
    std::string text_;
};

Plan emit(std::string_view bytes) {
    return Plan().out(bytes);
}

const Plan kGood = emit(std::string(kGoodLine) + "\n");

// Everything GoogleTest reported for one case between its location line ("<file>:<line>:
// Failure") and the end of its report, i.e. the whole failure text; nullopt when the case
// reported no failure. Anything else reported for the case (a second failure, text before the
// location line) stays in the result, so comparing it with a message is an exact check.
std::optional<std::string> failure_text(const std::string& output, std::string_view case_name) {
    const std::string test = "auto_pick_integration." + std::string(case_name);
    const std::string run_line = "[ RUN      ] " + test + "\n";
    const std::size_t run_at = output.find(run_line);
    if (run_at == std::string::npos) return std::nullopt;
    const std::size_t from = run_at + run_line.size();
    const std::size_t failed_at = output.find("[  FAILED  ] " + test + " (", from);
    if (failed_at == std::string::npos) return std::nullopt;
    std::string report = output.substr(from, failed_at - from);
    constexpr std::string_view kLocationEnd = ": Failure\n";
    const std::size_t location_end = report.find('\n');
    if (location_end != std::string::npos &&
        std::string_view(report).substr(0, location_end + 1).ends_with(kLocationEnd)) {
        report.erase(0, location_end + 1);
    }
    // GoogleTest ends the message with a line feed of its own.
    if (report.ends_with('\n')) report.pop_back();
    return test_support::without_inputs(report);
}

// Runs the built program (or a copy of it) against the compiled fake or a script.
class MatrixTest : public test_support::BuiltProgramTest {
  protected:
    // The compiled fake, which will play `plan`.
    fs::path fake(const Plan& plan) {
        test_support::write_file(plan_, plan.text());
        return FAULT_TOOL;
    }

#ifndef _WIN32
    // A /bin/sh fake, for what only a shell script can be (an unstartable one, say).
    fs::path script(std::string_view body) {
        return test_support::write_script(work_.path() / "fake-tavik", body);
    }
#endif

    ProgramRun run_program(const std::string& filter, const std::optional<fs::path>& tavik,
                           std::vector<EnvChange> env = {},
                           const fs::path& program = AUTO_PICK_INTEGRATION) {
        env.insert(env.begin(),
                   {{"FAULT_TOOL_PLAN", plan_.string()}, {"RECORD", record_.string()}});
        return run_built(filter, tavik, env, {}, program);
    }

    // The case failed, and its whole failure text is exactly `message`.
    static void expect_failure(const ProgramRun& run, const char* case_name,
                               const std::string& message) {
        EXPECT_EQ(run.status.describe(), "exit code 1") << run.output;
        EXPECT_EQ(failure_text(run.output, case_name), message) << run.output;
    }

    static void expect_pass(const ProgramRun& run) {
        EXPECT_EQ(run.status.describe(), "exit code 0") << run.output;
        EXPECT_THAT(run.output, HasSubstr("[  PASSED  ] 1 test."));
    }

    MatrixTest() {
        fs::create_directory(record_);
    }

    fs::path record_ = work_.path() / "record";
    fs::path plan_ = work_.path() / "plan";
};

// ---- one row: a fake, the case it runs under, and the outcome ----------------------------

struct Row {
    std::string name;
    const char* case_name;
    Plan plan;
    std::optional<std::string> failure;  // exact message; none: the case passes
    // Why the row means nothing on Windows; null where it runs everywhere.
    const char* posix_only = nullptr;
    // The rule the row alone holds the program to, said when it fails; empty where its name
    // says enough.
    const char* rule = "";
};

class FaultRow : public MatrixTest, public testing::WithParamInterface<Row> {};

TEST_P(FaultRow, FailsExactlyWhereItMust) {
    const Row& row = GetParam();
    if (kWindows && row.posix_only != nullptr) GTEST_SKIP() << row.posix_only;
    SCOPED_TRACE(*row.rule == '\0' ? row.name : row.name + ": " + row.rule);
    const ProgramRun result = run_program(row.case_name, fake(row.plan));
    if (row.failure) {
        expect_failure(result, row.case_name, *row.failure);
    } else {
        expect_pass(result);
    }
}

// -- the clean startup: exit status first, then the first candidate line, then its contents --

const std::string kNoCandidate =
    "expected stdout to contain a hookSpecificOutput line with <zqt-live-auto-pick>; got stdout:\n";
const std::string kNoEvent = "envelope must carry SessionStart hookEventName; got: ";
const std::string kSpellingHint =
    "\nhint: the check wants the exact, compact text \"hookEventName\":\"SessionStart\"";

// A startup line without the exact event name: the case fails showing it, then `after`.
Row no_event(const char* name, const std::string& line, const std::string& after) {
    return Row{name, kStartup, emit(line), kNoEvent + line + after};
}
const std::string kNoTag = "envelope must contain <zqt-live-auto-pick> tag; got: ";
const std::string kNoEventLine =
    R"({"hookSpecificOutput":{"additionalContext":"<zqt-live-auto-pick>"}})";

INSTANTIATE_TEST_SUITE_P(
    CleanStartup, FaultRow,
    testing::Values(
        Row{"good_envelope", kStartup, kGood, std::nullopt},
        Row{"nonzero_exit_with_perfect_output", kStartup, Plan(kGood).err("oops\n").exit_with(3),
            "tavik plugin-session-start exited non-zero: status=exit code 3 stderr=oops\n"},
        Row{"nonzero_exit_reported_before_missing_line", kStartup,
            Plan().err("oops\n").exit_with(3),
            "tavik plugin-session-start exited non-zero: status=exit code 3 stderr=oops\n", nullptr,
            "the startup case checks the exit status before the output"},
        Row{"killed_by_signal", kStartup, Plan(kGood).raise_signal(SIGTERM),
            "tavik plugin-session-start exited non-zero: status=killed by signal 15 (SIGTERM) "
            "stderr=",
            "a process killed by a signal is POSIX; Windows ends processes with a status code"},
        Row{"empty_stdout_shows_both_streams", kStartup, Plan().err("note\n"),
            kNoCandidate + "\nstderr:\nnote\n"},
        Row{"markers_split_over_lines", kStartup, emit("hookSpecificOutput\nzqt-live-auto-pick\n"),
            kNoCandidate +
                "hookSpecificOutput\nzqt-live-auto-pick\n\nstderr:\n\nhint: both are there, on "
                "different lines: the envelope must be one line (pretty-printed JSON is several)"},
        Row{"match_on_a_later_line", kStartup,
            emit("hookSpecificOutput without the tag\nnoise\n" + std::string(kGoodLine)),
            std::nullopt},
        Row{"only_the_first_candidate_counts", kStartup,
            emit(kNoEventLine + "\n" + std::string(kGoodLine) + "\n"), kNoEvent + kNoEventLine},
        Row{"event_reported_before_missing_tag", kStartup,
            emit(R"({"hookSpecificOutput":{"c":"zqt-live-auto-pick"}})"),
            kNoEvent + R"({"hookSpecificOutput":{"c":"zqt-live-auto-pick"}})", nullptr,
            "the startup case checks the event name before the tag"},
        // As Go's encoding/json writes it by default: the tag JSON-escaped, and a hint says so.
        Row{"tag_json_escaped", kStartup,
            emit(
                R"({"hookSpecificOutput":{"hookEventName":"SessionStart","c":"\u003czqt-live-auto-pick\u003e"}})"),
            "envelope must contain <zqt-live-auto-pick> tag; got: "
            R"({"hookSpecificOutput":{"hookEventName":"SessionStart","c":"\u003czqt-live-auto-pick\u003e"}})"
            "\nhint: the line holds the tag JSON-escaped (\\u003c for <), which the check does not "
            "read as the tag; Go's encoding/json escapes it unless the encoder has "
            "SetEscapeHTML(false)"},
        // The event name in another spelling: the message is the same, and a hint follows.
        no_event(
            "space_after_colon",
            R"({"hookSpecificOutput":{"hookEventName": "SessionStart","c":"<zqt-live-auto-pick>"}})",
            kSpellingHint),
        no_event(
            "event_name_in_other_case",
            R"({"hookSpecificOutput":{"hookeventname":"sessionStart","c":"<zqt-live-auto-pick>"}})",
            kSpellingHint),
        no_event(
            "event_name_in_single_quotes",
            R"({'hookSpecificOutput': {'hookEventName': 'SessionStart', 'c': '<zqt-live-auto-pick>'}})",
            kSpellingHint),
        no_event(
            "another_event_gets_no_hint",
            R"({"hookSpecificOutput":{"hookEventName":"SessionEnd","c":"<zqt-live-auto-pick>"}})",
            ""),
        Row{"closing_tag_only", kStartup,
            emit(
                R"({"hookSpecificOutput":{"hookEventName":"SessionStart","c":"</zqt-live-auto-pick>"}})"),
            kNoTag +
                R"({"hookSpecificOutput":{"hookEventName":"SessionStart","c":"</zqt-live-auto-pick>"}})"},
        Row{"crlf_line_endings", kStartup, emit("noise\r\n" + std::string(kGoodLine) + "\r\n"),
            std::nullopt},
        Row{"crlf_dropped_from_the_shown_line", kStartup, emit(kNoEventLine + "\r\nmore\r\n"),
            kNoEvent + kNoEventLine},
        // Kept in the message, and shown as it is to a console that is no terminal.
        Row{"final_line_keeps_its_carriage_return", kStartup, emit("x\n" + kNoEventLine + "\r"),
            kNoEvent + kNoEventLine + "\r"},
        Row{"ill_formed_utf8_shown_replaced", kStartup,
            Plan()
                .out("a\xFF"
                     "b\xE2\x82 hookSpecificOutput\n")
                .err("\xC0"),
            kNoCandidate + "a\xEF\xBF\xBD"
                           "b\xEF\xBF\xBD hookSpecificOutput\n\nstderr:\n\xEF\xBF\xBD"},
        // The checks look at the bytes; the line a message shows is decoded.
        Row{"ill_formed_candidate_line_shown_replaced", kStartup,
            emit("\xFF{\"hookSpecificOutput\":\"zqt-live-auto-pick\xE2\x82\"}\n"),
            kNoEvent + "\xEF\xBF\xBD{\"hookSpecificOutput\":\"zqt-live-auto-pick\xEF\xBF\xBD\"}"},
        Row{"ill_formed_stderr_on_nonzero_exit_shown_replaced", kStartup,
            Plan(kGood).err("x\xC0").exit_with(3),
            "tavik plugin-session-start exited non-zero: status=exit code 3 stderr=x\xEF\xBF\xBD"}),
    row_name);

// -- the three silent paths share their rules; only the messages differ ---------------------

using test_support::kSilentCases;
using test_support::SilentCase;

enum class Offends { nothing, stdout_text, stderr_text };

struct SilenceRow {
    const char* name;
    std::string out;
    std::string err;
    int exit_code;
    Offends offends;
    // The offending stream as the message must show it, when that differs from its bytes.
    std::optional<std::string> shown = std::nullopt;
    const char* rule = "";  // as in Row
};

// Every row under each of the three silent cases.
std::vector<Row> silence_rows(const std::vector<SilenceRow>& rows) {
    std::vector<Row> expanded;
    for (const SilentCase& c : kSilentCases) {
        for (const SilenceRow& r : rows) {
            Plan plan = Plan().out(r.out).err(r.err).exit_with(r.exit_code);
            std::optional<std::string> failure;
            if (r.offends == Offends::stdout_text) {
                failure = c.stdout_statement + "; got stdout:\n" + r.shown.value_or(r.out);
            } else if (r.offends == Offends::stderr_text) {
                // Each row's standard error is one line, which the hint quotes.
                const std::string shown = r.shown.value_or(r.err);
                failure = c.stderr_statement + "; got stderr:\n" + shown +
                          "\nhint: standard error may hold anything but the text auto-pick; line "
                          "1 holds it: " +
                          shown.substr(0, shown.find('\n'));
            }
            expanded.push_back(Row{std::string(r.name) + "__" + c.name, c.name, std::move(plan),
                                   std::move(failure), nullptr, r.rule});
        }
    }
    return expanded;
}

INSTANTIATE_TEST_SUITE_P(
    Silence, FaultRow,
    testing::ValuesIn(silence_rows({
        {"silent", "", "", 0, Offends::nothing},
        {"nonzero_exit_while_silent", "", "failed\n", 4, Offends::nothing},
        {"tag_name_without_brackets", "zqt-live-auto-pick\n", "", 0, Offends::nothing},
        {"closing_tag", "</zqt-live-auto-pick>\n", "", 0, Offends::nothing},
        {"tag_with_attribute", "<zqt-live-auto-pick id=1>\n", "", 0, Offends::nothing},
        {"auto_pick_in_words_on_stdout", "no auto-pick here\n", "", 0, Offends::nothing},
        {"other_spellings_on_stderr", "", "auto pick / Auto-pick / AUTO-PICK\n", 0,
         Offends::nothing},
        {"tag_on_stdout", "x <zqt-live-auto-pick>y</zqt-live-auto-pick>\n", "", 0,
         Offends::stdout_text},
        {"auto_pick_on_stderr", "", "skipping auto-pick\n", 0, Offends::stderr_text},
        {"past_tense_on_stderr", "", "auto-picked nothing\n", 1, Offends::stderr_text},
        {"tag_on_stderr", "", "<zqt-live-auto-pick>\n", 0, Offends::stderr_text},
        {"tag_name_on_stderr", "", "zqt-live-auto-pick\n", 0, Offends::stderr_text},
        {"both_streams_report_stdout", "<zqt-live-auto-pick>\n", "auto-pick\n", 0,
         Offends::stdout_text, std::nullopt, "each silent case checks stdout before stderr"},
        // The evidence is decoded text: each ill-formed part shown as U+FFFD.
        {"ill_formed_stdout_shown_decoded", "a\xFF<zqt-live-auto-pick>\xE2\x82\n", "", 0,
         Offends::stdout_text, "a\xEF\xBF\xBD<zqt-live-auto-pick>\xEF\xBF\xBD\n"},
        {"ill_formed_stderr_shown_decoded", "", "auto-pick \xC0\n", 0, Offends::stderr_text,
         "auto-pick \xEF\xBF\xBD\n"},
    })),
    row_name);

const std::string kReorientation =
    R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"<orbitane-reorientation instance=\"x\">r</orbitane-reorientation>"}})";

INSTANTIATE_TEST_SUITE_P(
    Clear, FaultRow,
    testing::Values(
        Row{"reorientation_block_passes", kClear, emit(kReorientation + "\n"), std::nullopt},
        Row{"reorientation_and_tag_fail", kClear, emit(kReorientation + "\n<zqt-live-auto-pick>\n"),
            "source=clear must NOT emit <zqt-live-auto-pick> (disjointness with reorientation "
            "path); got stdout:\n" +
                kReorientation + "\n<zqt-live-auto-pick>\n"}),
    row_name);

// -- robustness: how the tool behaves must not hang or break the run ------------------------

INSTANTIATE_TEST_SUITE_P(
    Robustness, FaultRow,
    testing::Values(Row{"large_output_on_both_streams_before_reading", kStartup,
                        Plan()
                            .fill_out(2000000, 'x')
                            .out("\n")
                            .fill_err(2000000, 0)
                            .read_input()
                            .out(std::string(kGoodLine) + "\n"),
                        std::nullopt},
                    Row{"exits_without_reading_input", kHandoff, Plan().exit_with(0), std::nullopt},
                    Row{"grandchild_keeps_outputs_open", kStartup,
                        Plan().background().sleep_ms(500).out(std::string(kGoodLine) + "\n"),
                        std::nullopt},
                    Row{"closes_its_input_at_once", kStartup,
                        Plan().close_input().out(std::string(kGoodLine) + "\n"), std::nullopt}),
    row_name);

// -- a run that cannot finish: failed at its deadline (set short here), with the evidence ------

// Under wine a start alone takes seconds: the deadline leaves room for the tool to print first.
const std::string kDeadline = kWindows ? "10" : "0.25";
const std::string kNotFinished =
    "tavik plugin-session-start did not finish within " + kDeadline + " s (TAVIK_RUN_TIMEOUT)";
constexpr int kLongerThanAnyDeadlineMs = 600000;

class DeadlineRow : public MatrixTest, public testing::WithParamInterface<Row> {};

TEST_P(DeadlineRow, FailsWithWhatTheToolPrinted) {
    const Row& row = GetParam();
    if (kWindows && row.posix_only != nullptr) GTEST_SKIP() << row.posix_only;
    expect_failure(run_program(row.case_name, fake(row.plan), {{"TAVIK_RUN_TIMEOUT", kDeadline}}),
                   row.case_name, row.failure.value_or("no failure expected?"));
}

std::vector<Row> unfinished_rows() {
    std::vector<Row> rows = {
        Row{"hangs", kStartup,
            Plan().out("before\n").err("err\n").sleep_ms(kLongerThanAnyDeadlineMs),
            kNotFinished + "; got stdout:\nbefore\n\nstderr:\nerr\n"},
        Row{"exits_while_a_copy_holds_its_outputs", kHandoff,
            Plan().out("early\n").background().sleep_ms(kLongerThanAnyDeadlineMs),
            kNotFinished +
                ": it exited (exit code 0), but a process it started still holds its outputs; got "
                "stdout:\nearly\n\nstderr:\n"},
    };
#ifndef _WIN32
    // A stopped tool is waited for, as a hook is, and ended at the deadline.
    rows.push_back(
        Row{"stops_itself", kVeyra, Plan().out("before\n").raise_signal(SIGSTOP),
            kNotFinished + ": it was stopped by SIGSTOP; got stdout:\nbefore\n\nstderr:\n"});
#endif
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Unfinished, DeadlineRow, testing::ValuesIn(unfinished_rows()), row_name);

// -- output past the capture limit (set small here; by default 2 MiB)
// fails the run cleanly, before the kernel's out-of-memory killer would end the program --------

constexpr unsigned long long kCaptureLimit = 1000000;

class CaptureLimitRow : public MatrixTest, public testing::WithParamInterface<Row> {};

TEST_P(CaptureLimitRow, StopsCapturingAtTheLimit) {
    const Row& row = GetParam();
    const ProgramRun result = run_program(row.case_name, fake(row.plan),
                                          {{"TAVIK_CAPTURE_LIMIT", std::to_string(kCaptureLimit)}});
    if (row.failure) {
        expect_failure(result, row.case_name, *row.failure);
    } else {
        expect_pass(result);
    }
}

const std::string kGoodAnswer = std::string(kGoodLine) + "\n";

INSTANTIATE_TEST_SUITE_P(
    CaptureLimit, CaptureLimitRow,
    testing::Values(
        Row{"stdout_one_byte_past_it", kStartup,
            Plan().out(kGoodAnswer).fill_out(kCaptureLimit + 1 - kGoodAnswer.size(), ' '),
            "failed to run tavik plugin-session-start: standard output went past the capture "
            "limit of 1000000 bytes (TAVIK_CAPTURE_LIMIT)"},
        Row{"stderr_far_past_it", kStartup, Plan(kGood).fill_err(3 * kCaptureLimit, 'e'),
            "failed to run tavik plugin-session-start: standard error went past the capture "
            "limit of 1000000 bytes (TAVIK_CAPTURE_LIMIT)"},
        // Failing half-way through a run stops the tool before waiting for it, which would
        // otherwise write on for ever.
        Row{"stdout_without_end", kStartup, Plan().fill_out(~0ULL, 0),
            "failed to run tavik plugin-session-start: standard output went past the capture "
            "limit of 1000000 bytes (TAVIK_CAPTURE_LIMIT)"},
        Row{"both_streams_exactly_at_it", kStartup,
            Plan()
                .out(kGoodAnswer)
                .fill_out(kCaptureLimit - kGoodAnswer.size(), ' ')
                .fill_err(kCaptureLimit, 'e'),
            std::nullopt}),
    row_name);

// ---- what the tool receives -----------------------------------------------------------------

// How the program itself is started: whatever it inherits must not reach the tool.
struct ProgramStart {
    const char* name;
    std::vector<std::string> launcher;
    // Why this start means nothing on Windows; null where it runs everywhere.
    const char* posix_only = nullptr;
};

class ToolReceives : public MatrixTest, public testing::WithParamInterface<ProgramStart> {};

std::map<std::string, std::string> parse_env(const std::string& text) {
    std::map<std::string, std::string> env;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        if (const auto eq = line.find('='); eq != std::string::npos) {
            env[line.substr(0, eq)] = line.substr(eq + 1);
        }
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return env;
}

// The "pid" member of a live record, as its digits.
std::string parse_pid(const std::string& info) {
    return std::to_string(nlohmann::json::parse(info).at("pid").get<long long>());
}

// Each case runs the recording tool once; its records must show exactly what that case hands
// the tool, however the program was started.
TEST_P(ToolReceives, ExactlyWhatEachCaseGivesIt) {
    if (kWindows && GetParam().posix_only != nullptr) GTEST_SKIP() << GetParam().posix_only;
    launch_prefix_ = GetParam().launcher;
    std::vector<EnvChange> env = {{"GOOD_LINE", kGoodLine},
                                  {"MATRIX_PASSTHROUGH", "kept"},
                                  {"ZQT_HOME", "/leak"},
                                  {"HOME", "/leak"},
                                  {"USERPROFILE", "/leak"}};
    for (const char* name : {"TAVIK_HANDOFF_CHILD", "ZQT_TRAMPOLINE_GUARD", "TAVIK_ECHO_COMMUNE",
                             "TAVIK_SKIP_RESUME", "CLAUDE_CODE_TEAM_NAME"}) {
        env.push_back({name, "leak"});
    }
    const ProgramRun result = run_program("*", RECORDING_TOOL, env);
    ASSERT_EQ(result.status.describe(), "exit code 0") << result.output;

    const std::string session = "00000000-0000-4000-8000-000000000000";
    const std::map<std::string, std::string> payloads = {
        {R"({"source":"startup","session_id":")" + session + "\"}", "startup"},
        {R"({"source":"startup","agent_type":"veyra","session_id":")" + session + "\"}", "veyra"},
        {R"({"source":"clear","session_id":")" + session + "\"}", "clear"},
    };
    std::set<std::string> homes;
    std::multiset<std::string> seen;
    for (const auto& entry : fs::directory_iterator(record_)) {
        const fs::path& d = entry.path();
        auto read = [&](const char* name) { return test_support::read_file(d / name); };
        auto env_seen = parse_env(read("env"));
        ASSERT_TRUE(payloads.contains(read("payload"))) << read("payload");
        std::string kind = payloads.at(read("payload"));
        if (kind == "startup" && env_seen.contains("TAVIK_HANDOFF_CHILD")) kind = "handoff";
        seen.insert(kind);
        SCOPED_TRACE(kind);

        EXPECT_EQ(read("args"), "1\nplugin-session-start\n");
        EXPECT_EQ(read("cwd"), fs::current_path().string() + "\n");
        const std::string home = env_seen["ZQT_HOME"];
        EXPECT_EQ(fs::path(home).parent_path(), tmpdir_);
        EXPECT_EQ(env_seen["HOME"], home);
        EXPECT_EQ(env_seen["USERPROFILE"], home);
        homes.insert(home);
        EXPECT_EQ(env_seen["MATRIX_PASSTHROUGH"], "kept");

        std::map<std::string, std::string> expected_vars;
        if (kind == "handoff") expected_vars["TAVIK_HANDOFF_CHILD"] = "1";
        if (kind == "clear") {
            expected_vars["ZQT_TRAMPOLINE_GUARD"] = "1";
            expected_vars["TAVIK_SESSION_ID"] = session;
        }
        for (const char* name :
             {"TAVIK_HANDOFF_CHILD", "ZQT_TRAMPOLINE_GUARD", "TAVIK_ECHO_COMMUNE",
              "TAVIK_SKIP_RESUME", "CLAUDE_CODE_TEAM_NAME", "TAVIK_SESSION_ID"}) {
            const auto it = env_seen.find(name);
            const std::optional<std::string> got =
                it == env_seen.end() ? std::nullopt : std::optional(it->second);
            const auto want = expected_vars.find(name);
            EXPECT_EQ(got, want == expected_vars.end() ? std::nullopt : std::optional(want->second))
                << name;
        }

        if (kind == "clear") {
            EXPECT_EQ(read("tree"),
                      ".\n./tavikery\n./tavikery/phase33-test-clear\n"
                      "./tavikery/phase33-test-clear/info.json\n"
                      "./tavikery/phase33-test-clear/ready\n");
            // Both members name the program. On POSIX the tool records the program's pid (its
            // parent); on Windows it records none, so there both must hold the record's own pid.
            std::string pid = kWindows ? parse_pid(read("info.json")) : read("program");
            if (!kWindows) pid.pop_back();
            std::string expected =
                R"({"tavik_id":"phase33-test-clear","started":"2026-05-16 00:00:00 PDT",)";
            expected.append(R"("mode":"listen","pid":)").append(pid);
            expected.append(R"(,"session_id":")").append(session);
            expected.append(R"(","state":"live","parent_pid":)").append(pid).append("}");
            EXPECT_EQ(read("info.json"), expected);
        } else {
            EXPECT_EQ(read("tree"), ".\n");
        }
        if (kWindows) continue;  // no signal masks or descriptor numbers to look at there
#ifndef _WIN32
        // As the tool was started: no signal blocked, none ignored.
        EXPECT_EQ(test_support::without_inherited_libc_signals(read("signals")),
                  "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n")
            << "the tool must start with every signal, realtime ones included, at its default "
               "and none blocked";
#endif
        // Exactly the three standard streams, each a pipe.
        const std::string fds = read("fds");
        std::set<std::string> numbers;
        std::size_t start = 0;
        while (start < fds.size()) {
            const std::size_t end = fds.find('\n', start);
            const std::string line = fds.substr(start, end - start);
            start = end + 1;
            numbers.insert(line.substr(0, line.find(' ')));
            EXPECT_THAT(line.substr(line.find(' ') + 1), testing::StartsWith("pipe:")) << line;
        }
        EXPECT_EQ(numbers, (std::set<std::string>{"0", "1", "2"})) << fds;
    }
    EXPECT_EQ(seen, (std::multiset<std::string>{"clear", "handoff", "startup", "veyra"}));
    EXPECT_EQ(homes.size(), 4U);
}

// The shell closes the stream and then becomes the program.
const char* const kCloseAndRun = R"(exec "$0" "$@" )";
const char* const kSignalsArePosix = "signal masks and dispositions are POSIX (via /usr/bin/env)";
const char* const kDescriptorsArePosix =
    "a closed standard descriptor reused by the next pipe is POSIX (via /bin/sh)";

INSTANTIATE_TEST_SUITE_P(
    HowTheProgramStarts, ToolReceives,
    testing::Values(
        ProgramStart{"as_usual", {}},
        // Blocked signals and ignored ones both survive exec unless the program resets them.
        ProgramStart{"with_signals_blocked_and_ignored",
                     {"/usr/bin/env", "--block-signal", "--ignore-signal=HUP,USR2,PIPE"},
                     kSignalsArePosix},
        // Realtime signals too, up to the last: the first, one inside, the last (34, 39, 64
        // with glibc). The two below SIGRTMIN that glibc keeps for itself cannot be set here.
        ProgramStart{"with_realtime_signals_blocked_and_ignored",
                     {"/usr/bin/env", "--block-signal=RTMIN,RTMIN+5,RTMAX",
                      "--ignore-signal=RTMIN,RTMIN+5,RTMAX"},
                     kSignalsArePosix},
        // A pipe end the program creates then lands on the closed descriptor.
        ProgramStart{"with_standard_input_closed",
                     {"/bin/sh", "-c", std::string(kCloseAndRun) + "<&-"},
                     kDescriptorsArePosix},
        ProgramStart{"with_standard_output_closed",
                     {"/bin/sh", "-c", std::string(kCloseAndRun) + ">&-"},
                     kDescriptorsArePosix},
        ProgramStart{"with_standard_error_closed",
                     {"/bin/sh", "-c", std::string(kCloseAndRun) + "2>&-"},
                     kDescriptorsArePosix}),
    row_name);

// ---- the frame ----------------------------------------------------------------------------------

// A silent case's evidence past what a message shows whole shows its two ends and the count
// between, whichever stream offends.
TEST_F(MatrixTest, ASilentCasesLargeEvidenceShowsItsEndsAndTheCount) {
    const std::size_t flood = kShownWhole + 10;
    for (const SilentCase& c : kSilentCases) {
        for (const bool on_stderr : {false, true}) {
            SCOPED_TRACE(std::string(c.short_name) + (on_stderr ? " stderr" : " stdout"));
            const std::string offending = on_stderr ? "auto-pick\n" : "<zqt-live-auto-pick>\n";
            Plan plan;
            if (on_stderr) {
                plan.err(offending).fill_err(flood, 'e');
            } else {
                plan.out(offending).fill_out(flood, 'o');
            }
            const ProgramRun result = run_program(c.name, fake(plan));
            const std::optional<std::string> failure = failure_text(result.output, c.name);
            ASSERT_TRUE(failure) << result.output.substr(0, 2000);
            EXPECT_THAT(
                *failure,
                HasSubstr("[... " + std::to_string(offending.size() + flood - 2 * kShownEnd) +
                          " bytes not shown; "));
            EXPECT_LT(failure->size(), kShownWhole + 4096);
        }
    }
}

TEST_F(MatrixTest, FailedCasesDoNotStopTheLaterOnes) {
    // Always emits the block: right for the startup, wrong for the three silent cases.
    const ProgramRun result = run_program("*", fake(kGood));
    EXPECT_EQ(result.status.describe(), "exit code 1");
    const std::vector<const char*> order = {kClear, kStartup, kHandoff, kVeyra};
    std::size_t at = 0;
    for (const char* name : order) {
        at = result.output.find(std::string("[ RUN      ] auto_pick_integration.") + name, at);
        EXPECT_NE(at, std::string::npos) << name << " did not run in registry order";
    }
    EXPECT_THAT(result.output,
                HasSubstr("[       OK ] auto_pick_integration." + std::string(kStartup)));
    for (const SilentCase& c : kSilentCases) {
        EXPECT_EQ(failure_text(result.output, c.name),
                  c.stdout_statement + "; got stdout:\n" + kGoodLine + "\n");
    }
    EXPECT_THAT(result.output, HasSubstr("3 FAILED TESTS"));
}

// The variables the program removes must not reach the tool under another spelling where the
// system matches names without regard to case; where it does not (POSIX), a differently
// spelled variable is another variable and passes through like any other.
TEST_F(MatrixTest, RemovedVariablesMatchNamesTheWayTheSystemDoes) {
    const std::vector<std::pair<const char*, const char*>> removed = {
        {"TAVIK_HANDOFF_CHILD", "Tavik_Handoff_Child"},
        {"ZQT_TRAMPOLINE_GUARD", "zqt_trampoline_guard"},
        {"TAVIK_ECHO_COMMUNE", "Tavik_Echo_Commune"},
        {"TAVIK_SKIP_RESUME", "tavik_skip_RESUME"},
        {"CLAUDE_CODE_TEAM_NAME", "Claude_Code_Team_Name"}};
    Plan plan;
    std::vector<EnvChange> env;
    std::string seen;  // what the tool lists: every spelling of each name it was given
    for (const auto& [name, variant] : removed) {
        plan.show_env(name);
        env.push_back({variant, "1"});
        if (!kWindows) seen += std::string(variant) + "=1\n";
    }
    // The listing alone fails the startup case, whose message shows all the tool wrote.
    expect_failure(run_program(kStartup, fake(plan), env), kStartup,
                   kNoCandidate + seen + "\nstderr:\n");
}

TEST_F(MatrixTest, LauncherVariableStartsTheToolThroughIt) {
#ifdef _WIN32
    // cmd sets a variable, then starts the tool, which shows it: the only way it could be set.
    expect_failure(run_program(kStartup, fake(Plan().show_env("VIA_RUNNER")),
                               {{"TAVIK_RUNNER", "cmd /c set VIA_RUNNER=yes&"}}),
                   kStartup,
                   "expected stdout to contain a hookSpecificOutput line with "
                   "<zqt-live-auto-pick>; got stdout:\nVIA_RUNNER=yes\n\nstderr:\n");
    expect_failure(run_program(kStartup, fake(Plan(kGood)), {{"TAVIK_RUNNER", "no_such_runner"}}),
                   kStartup,
                   "failed to run tavik plugin-session-start: cannot start no_such_runner: " +
                       system_message(ERROR_FILE_NOT_FOUND));
#else
    const fs::path tool =
        script(R"([ "$VIA_RUNNER" = yes ] && [ "$*" = plugin-session-start ] && printf '%s\n' ')" +
               std::string(kGoodLine) + "'");
    expect_pass(run_program(kStartup, tool, {{"TAVIK_RUNNER", "env VIA_RUNNER=yes"}}));
#endif
}

TEST_F(MatrixTest, LocatorFindsTheToolBesideTheProgramOrAboveDeps) {
    const fs::path program = AUTO_PICK_INTEGRATION;
    const std::string program_name = "auto_pick_integration" + std::string(kExeSuffix);
    const std::string tavik_name = "tavik" + std::string(kExeSuffix);
    const fs::path alone = work_.path() / "alone";
    fs::create_directories(alone);
    fs::copy_file(program, alone / program_name);
    expect_failure(run_program(kStartup, std::nullopt, {}, alone / program_name), kStartup,
                   "tavik executable not found: TAVIK_BIN is not set and nothing exists at " +
                       (alone / tavik_name).string() +
                       "; name the tavik to test in TAVIK_BIN, or run the cases through make run "
                       "or CTest, which pass the build's choice");

    const fs::path deps = work_.path() / "install" / "deps";
    fs::create_directories(deps);
    fs::copy_file(program, deps / program_name);
    fs::copy_file(fake(kGood), work_.path() / "install" / tavik_name);
    expect_pass(run_program(kStartup, std::nullopt, {}, deps / program_name));

    expect_failure(run_program(kStartup, work_.path()), kStartup,
                   "tavik binary must be built: " + work_.path().string() +
                       " is not a regular file (from TAVIK_BIN) (a directory)");
}

// TAVIK_BIN="$TEAM_TOOL" with the variable empty by mistake: every case fails naming it, never
// falling back on the build's choice (here a good tool).
TEST_F(MatrixTest, EmptyTavikBinFailsEveryCaseInsteadOfTestingAnotherTool) {
    const ProgramRun result =
        run_program("*", "", {{"AUTO_PICK_BUILD_TAVIK", fake(kGood).string()}});
    EXPECT_EQ(result.status.describe(), "exit code 1") << result.output;
    EXPECT_THAT(result.output, HasSubstr("4 FAILED TESTS"));
    for (const char* name : {kClear, kStartup, kHandoff, kVeyra}) {
        EXPECT_EQ(failure_text(result.output, name),
                  "tavik binary must be built: TAVIK_BIN is set but empty; name the tavik to "
                  "test there, or unset it for the build's choice")
            << name;
    }
}

// ---- resource faults: the case fails with the underlying error, the others still run -----------

TEST_F(MatrixTest, ToolThatCannotStartFailsTheCaseWithTheError) {
#ifdef _WIN32
    // Not a program at all: the system refuses to start it.
    const fs::path tool = work_.path() / "tavik.exe";
    test_support::write_file(tool, "exit 0\r\n");
    expect_failure(run_program(kStartup, tool), kStartup,
                   "failed to run tavik plugin-session-start: cannot start " + tool.string() +
                       ": " + system_message(ERROR_BAD_EXE_FORMAT));
#else
    // What the file holds, whether it may be run, and what follows "cannot start PATH: ".
    struct Start {
        const char* name;
        const char* text;
        bool executable;
        const char* error;
    };
    for (const Start& row : {
             Start{"not_executable", "exit 0\n", false, "Permission denied"},
             Start{"interpreter_missing", "#!/nonexistent/interpreter\n", true,
                   "No such file or directory (its interpreter /nonexistent/interpreter does not "
                   "exist)"},
             Start{"interpreter_after_a_space", "#! /usr/bin/python9 -u\r\nprint(1)\n", true,
                   "No such file or directory (its interpreter /usr/bin/python9 does not exist)"},
             Start{"no_interpreter_line", "exit 0\n", true,
                   "Exec format error (a script needs a #! line)"},
         }) {
        SCOPED_TRACE(row.name);
        const fs::path tool = work_.path() / row.name;
        test_support::write_file(tool, row.text);
        fs::permissions(tool, row.executable ? fs::perms::owner_all
                                             : fs::perms::owner_read | fs::perms::owner_write);
        // A file without the execute bit gets what to do about it.
        const std::string hint =
            row.executable ? "" : "\nhint: it is not executable: chmod +x " + tool.string();
        expect_failure(run_program(kStartup, tool), kStartup,
                       "failed to run tavik plugin-session-start: cannot start " + tool.string() +
                           ": " + row.error + hint);
    }
#endif
}

TEST_F(MatrixTest, NoScratchHomeFailsEveryCaseWithTheUnderlyingError) {
    const fs::path not_a_dir = work_.path() / "file";
    test_support::write_file(not_a_dir, "");
    // Where each system looks first for its temporary-files directory.
    const std::vector<EnvChange> env =
        kWindows ? std::vector<EnvChange>{{"TMP", not_a_dir.string()}, {"TEMP", not_a_dir.string()}}
                 : std::vector<EnvChange>{{"TMPDIR", not_a_dir.string()}};
    const ProgramRun result = run_program("*", fake(kGood), env);
    EXPECT_EQ(result.status.describe(), "exit code 1");
    EXPECT_THAT(result.output, HasSubstr("4 FAILED TESTS"));
    for (const char* name : {kClear, kStartup, kHandoff, kVeyra}) {
        EXPECT_EQ(failure_text(result.output, name), "cannot find the temporary-files directory: " +
                                                         not_a_dir.string() + ": Not a directory")
            << name;
    }
}

// Whatever the tool leaves running ends with its case, even a process that no longer holds the
// tool's outputs (so nothing waits for it).
TEST_F(MatrixTest, WhatTheToolLeavesRunningEndsWithItsCase) {
    const fs::path pid_file = work_.path() / "left-running";
    expect_pass(run_program(
        kStartup, fake(Plan(kGood).background().write_pid(pid_file).close_outputs().sleep_ms(
                      kLongerThanAnyDeadlineMs))));
    EXPECT_TRUE(test_support::descendant_ended(test_support::read_pid(pid_file)))
        << "a process the tool started outlived its case";
}

// Windows keeps the whole 32-bit status; one with both top bits set is the exception that
// ended the process, shown in hex.
TEST_F(MatrixTest, ToolEndedByAnExceptionShowsItsStatusInHex) {
    if (!kWindows) GTEST_SKIP() << "POSIX keeps only the low 8 bits of an exit status";
    constexpr int kAccessViolation = -1073741819;  // 0xC0000005
    expect_failure(run_program(kStartup, fake(Plan(kGood).exit_with(kAccessViolation))), kStartup,
                   "tavik plugin-session-start exited non-zero: status=exception 0xC0000005 "
                   "stderr=");
}

TEST_F(MatrixTest, LiveRecordThatCannotBeWrittenFailsOnlyTheClearCase) {
    if (kWindows) GTEST_SKIP() << "file size limits (ulimit -f) are POSIX";
    // No file may grow past zero bytes: the empty ready marker is written, info.json is not.
    launch_prefix_ = {"/bin/sh", "-c", R"(trap '' XFSZ; ulimit -f 0; exec "$0" "$@")"};
    const ProgramRun result = run_program("*", fake(kGood));
    EXPECT_EQ(result.status.describe(), "exit code 1");
    EXPECT_THAT(
        failure_text(result.output, kClear),
        testing::Optional(testing::MatchesRegex(
            "cannot write " + tmpdir_.string() +
            "/auto_pick_integration-locked-[0-9a-f]{32}/tavikery/phase33-test-clear/info.json: "
            "File too large")));
    EXPECT_THAT(result.output,
                HasSubstr("[       OK ] auto_pick_integration." + std::string(kStartup)));
    EXPECT_THAT(result.output, HasSubstr("3 FAILED TESTS"));  // the silent cases see the tag
}

}  // namespace
