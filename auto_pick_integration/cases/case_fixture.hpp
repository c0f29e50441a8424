#pragma once

#include <gtest/gtest.h>

#include <concepts>
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "case_failure.hpp"
#include "environment_lock.hpp"
#include "scratch_home.hpp"
#include "tool_command.hpp"
#include "tool_run.hpp"

namespace auto_pick {

// What a case gave the tool and what came back, noted by its fixture as the case goes: the
// case's report properties, its notes and its rerun script are made from it.

// A live record seeded in the home: tavikery/<tavik_id>/, naming the tool's parent.
struct SeededRecord {
    std::string tavik_id;
    std::string session_id;
};

struct CaseRecord {
    std::string name;   // "suite.case", as the harness names the case
    std::string label;  // the case's own name, which a kept home's name carries
    std::filesystem::path home;
    std::vector<SeededRecord> records;
    // Before the run, so that a tool that cannot start still shows them.
    std::optional<ToolCommand> command;
    std::vector<std::string> launcher;
    // After the run.
    std::optional<ExitStatus> status;
    std::size_t stdout_bytes = 0;
    std::size_t stderr_bytes = 0;
    // Both outputs whole, for a failing case's kept home; only while homes are kept.
    std::string stdout_text;
    std::string stderr_text;
    // Where the failing case's home was kept, with its rerun script.
    std::optional<std::filesystem::path> kept_home;
    // What the console noted beside the case: a run still going, a home left behind.
    std::vector<std::string> notes;
};

// The report's properties, in order, each once its part is known: "scratch_home" (the path),
// "tool" (its path), "command_line" (launcher included), "environment" (the changes in order),
// "payload", "exit_status" ("exit code N", "killed by signal N (SIGNAME)"), "stdout_bytes" and
// "stderr_bytes".
[[nodiscard]] std::vector<std::pair<std::string, std::string>> report_properties(
    const CaseRecord& record);

// Follows a failure's message: what the tool was given, its command line, the environment
// changes the case made, the payload, each as the report's properties give it, and the live
// record the case seeded (both files' paths and info.json's text), after a blank line and
// kInputsHeading. Empty before the case had a command.
inline constexpr std::string_view kInputsHeading = "tavik plugin-session-start was given:";
[[nodiscard]] std::string tool_inputs(const CaseRecord& record);

// `word` as one POSIX shell word: as it is when nothing in it is special, else single-quoted. A
// word holding '=' is quoted: as a command's first word it would read as an assignment.
[[nodiscard]] std::string shell_quote(std::string_view word);
// The command the tool is started with, `launcher` first, as shell words joined by spaces.
[[nodiscard]] std::string command_line(const ToolCommand& command,
                                       const std::vector<std::string>& launcher);
// One line per change, in order, as shell commands: "export NAME=value" or "unset NAME".
[[nodiscard]] std::string environment_changes(const std::vector<EnvChange>& changes);

// A POSIX shell script that runs the tool again exactly as a case ran it, left in the failing
// case's kept home so that the failure can be reproduced by hand: the same launcher, arguments
// and environment changes in order, the same payload on standard input, and the case's live
// record in place, naming the script's shell as the live instance, as the case's named the test
// program, the tool's parent then and now.

inline constexpr const char* kRerunScriptName = "rerun.sh";

// The script for the case `record` tells of, kept in the home at `kept`, whose absolute path it
// carries: run from anywhere else, or when that path holds no kept home of this program's (by
// its mark and owner), it changes nothing and says where it belongs. Nothing when the case had
// no command yet (it failed before).
[[nodiscard]] std::optional<std::string> rerun_script(const CaseRecord& record,
                                                      const std::filesystem::path& kept);

// Variables one case sets on the tool's command, in this order, after the baseline.
using CaseEnvironment = std::vector<std::pair<std::string, std::string>>;

// One captured stream as the checks see it: its bytes as captured. The checks look for ASCII,
// and no ASCII byte is ever part of an ill-formed sequence, so a needle is in the bytes exactly
// when it is in their decoded text; only a failure's message decodes them.
struct Stream {
    std::string_view label;  // "stdout" or "stderr", as the messages name it
    std::string_view bytes;
};

// A part of a failure's message: the program's own text, or a captured stream.
struct Part {
    template <std::convertible_to<std::string_view> Text>
    Part(const Text& text) noexcept : text(text) {}  // NOLINT(google-explicit-constructor)
    Part(const Stream& stream) noexcept              // NOLINT(google-explicit-constructor)
        : text(stream.bytes), stream(stream.label) {}
    std::string_view text;
    std::string_view stream;  // the stream's name; empty for the program's own text
};

// Joins `parts` into one message, sized once so the captured text is copied once, and decoded:
// each maximal ill-formed subpart becomes U+FFFD (the program's own parts are valid already). A
// stream shows as append_shown shows it.
[[nodiscard]] std::string joined(std::initializer_list<Part> parts);

// The contract's one test of output: whether `needle` is in `text`, byte for byte.
[[nodiscard]] bool contains(std::string_view text, std::string_view needle);

// Whether `bytes` hold the auto-pick tag as a JSON encoder that escapes HTML characters writes it
// (Go's encoding/json by default): a JSON reader decodes it to the tag, the contract's text check
// does not see it.
[[nodiscard]] bool holds_escaped_tag(std::string_view bytes);

// The frame of every case, named as the cases' suite. SetUp takes, in the contract's order, the
// environment lock, a scratch home and the home override; the body seeds a live record where it
// needs one, runs the tool once and checks what came back; TearDown gives everything back in
// reverse (the home kept for a failing case when TAVIK_KEEP_FAILED_HOMES asks), then reports what
// the case gave the tool. The case's record is the fixture's: each step notes its part there.
class auto_pick_integration : public testing::Test {  // NOLINT(readability-identifier-naming)
  protected:
    void SetUp() override;
    void TearDown() override;

    // Seeds the live record of instance `tavik_id` in `session_id` in the home.
    void seed_live_record(std::string_view tavik_id, std::string_view session_id);

    // Runs the tool once in the home, with the baseline environment and then `environment`,
    // `payload` on its input. A run that does not reach its end fails the case at `where`.
    void run(std::string_view payload, const CaseEnvironment& environment = {},
             SourceLine where = SourceLine::current());
    [[nodiscard]] const RunResult& result() const noexcept { return *result_; }
    [[nodiscard]] Stream out() const noexcept { return {"stdout", result_->out}; }
    [[nodiscard]] Stream err() const noexcept { return {"stderr", result_->err}; }

    // Fails the case at `where` with `message`, followed by what the tool was given.
    [[noreturn]] void fail(std::string_view message,
                           SourceLine where = SourceLine::current()) const;
    // The check of a silent path: `needle` must not be in `stream`, or the case fails with
    // `statement` and the stream (and, for standard error, the first line holding it).
    void expect_absent(const Stream& stream, std::string_view needle, std::string_view statement,
                       SourceLine where = SourceLine::current());

    // Says `text` on the console as a note beside the case, and in the case's report.
    void note(const std::string& text);

  private:
    // What a case holds while it runs, made in this order and given back in reverse.
    struct Held {
        Held();
        EnvironmentLockHolder lock;
        ScratchHome home;
        HomeOverride home_override;
    };

    // The home's release: kept with its rerun script and outputs for a failing case when homes
    // are kept, else removed, with what stays noted.
    void release_home();

    CaseRecord record_;
    std::optional<Held> held_;
    std::optional<RunResult> result_;
};

}  // namespace auto_pick
