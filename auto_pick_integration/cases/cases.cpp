#include "cases.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "case_failure.hpp"
#include "case_report.hpp"
#include "environment_lock.hpp"
#include "home_override.hpp"
#include "hook_contract.hpp"
#include "live_record.hpp"
#include "output_lines.hpp"
#include "rerun_script.hpp"
#include "run_settings.hpp"
#include "scratch_home.hpp"
#include "tool_command.hpp"
#include "tool_outcome.hpp"
#include "tool_run.hpp"
#include "utf8.hpp"

namespace auto_pick {

namespace {

// Set before the cases run, and only read while they do.
std::optional<RunOptions> case_run_options;

bool contains(std::string_view text, std::string_view needle) {
    return text.find(needle) != std::string_view::npos;
}

// Runs one step of a case's run; a failure raised inside it is reported at `where`, the body's
// line that made the run, not somewhere in the machinery.
template <typename Step>
decltype(auto) step(Step&& body, SourceLine where) {
    try {
        return std::forward<Step>(body)();
    } catch (CaseFailure& failure) {
        failure.relocate(where);
        throw;
    }
}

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
std::string joined(std::initializer_list<Part> parts) {
    std::size_t size = 0;
    for (const Part& part : parts) size += std::min(part.text.size(), kShownWhole + 200);
    std::string message;
    message.reserve(size);
    for (const Part& part : parts) {
        if (part.stream.empty()) {
            utf8::append_repaired(message, part.text);
        } else {
            append_shown(message, part.text, part.stream);
        }
    }
    return message;
}

// The auto-pick tag as a JSON encoder that escapes HTML characters writes it (Go's
// encoding/json by default): a JSON reader decodes it to the tag, the contract's text check does
// not see it.
bool holds_escaped_tag(std::string_view bytes) {
    return contains(bytes, R"(\u003czqt-live-auto-pick)") ||
           contains(bytes, R"(\u003Czqt-live-auto-pick)");
}

// After a silent case's standard-error message: what the rule is, and the first line that breaks
// it, quoted (at most 200 bytes of it) with its number, so that a tool's other logging is not
// taken for the fault.
std::string stderr_hint(std::string_view bytes, std::string_view needle) {
    const std::size_t at = bytes.find(needle);
    const std::size_t start = bytes.rfind('\n', at) + 1;  // npos + 1: the first line
    const std::size_t end = std::min(bytes.find('\n', at), bytes.size());
    const std::string number = std::to_string(
        1 + std::count(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
    const std::string_view line = bytes.substr(start, std::min<std::size_t>(end - start, 200));
    return joined({"\nhint: standard error may hold anything but the text ", needle, "; line ",
                   number, " holds it: ", line, end - start > 200 ? "..." : ""});
}

// The check of a silent path: `needle` must not appear in the stream. A pass whose output holds
// the tag JSON-escaped is noted: it passes by the contract's text, but a JSON reader sees the tag.
void expect_absent(const Stream& stream, std::string_view needle, std::string_view statement,
                   SourceLine where = SourceLine::current()) {
    if (contains(stream.bytes, needle)) {
        fail(joined({statement, "; got ", stream.label, ":\n", stream}) +
                 (stream.label == "stderr" ? stderr_hint(stream.bytes, needle) : ""),
             where);
    }
    if (needle == AUTO_PICK_TAG && holds_escaped_tag(stream.bytes)) {
        // Said once the check has passed, whatever the checks after it find.
        note_beside_case(
            "standard output holds the tag JSON-escaped (\\u003czqt-live-auto-pick\\u003e): the "
            "contract's check passes it, but a JSON reader decodes it to <zqt-live-auto-pick>");
    }
}

// A line after the message of a missing event name, when `line` holds it in another spelling
// (spaces around the colon, other case, other quotes), as Python's json.dumps writes it by
// default: the check wants the exact text. Empty otherwise.
std::string spelling_hint(std::string_view line) {
    std::string loose;
    for (const char c : line) {
        if (c == ' ' || c == '\t') continue;
        loose += c == '\'' ? '"' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (!contains(loose, R"("hookeventname":"sessionstart")")) return {};
    return R"(
hint: the check wants the exact, compact text "hookEventName":"SessionStart")";
}

// Variables one case sets on the tool's command, in this order, after the baseline.
using CaseEnvironment = std::vector<std::pair<std::string, std::string>>;

// Whether a case seeds the live record of the clear case's instance in its home.
enum class LiveRecord : bool { absent, seeded };

// Releases the scratch home after the home override, before the home itself: kept, with the
// script that reruns the tool in it, for a failing case when TAVIK_KEEP_FAILED_HOMES asks for
// it; removed otherwise, with what stays noted in the case's record.
class HomeRelease {
  public:
    explicit HomeRelease(ScratchHome& home) noexcept : home_(home) {}
    HomeRelease(const HomeRelease&) = delete;
    HomeRelease& operator=(const HomeRelease&) = delete;
    ~HomeRelease() {
        CaseRecord* record = case_record();
        if (record == nullptr) return;  // the home's own release removes it
        try {
            if (std::uncaught_exceptions() > unwinding_at_start_ && keeping_failed_homes()) {
                const std::filesystem::path kept = home_.kept_path(record->label);
                if (std::optional<std::string> script = rerun_script(*record, kept)) {
                    record->kept_home = home_.keep(
                        {record->label,
                         kept,
                         {KeptFile{kRerunScriptName, std::move(*script)},
                          KeptFile{kKeptStdoutName, std::move(record->stdout_text), false},
                          KeptFile{kKeptStderrName, std::move(record->stderr_text), false}}});
                }
            }
            if (std::optional<std::string> note = home_.remove()) {
                record->notes.push_back(std::move(*note));
            }
        } catch (...) {
            // Without memory for the script or the note, the home's own release removes it.
        }
    }

  private:
    ScratchHome& home_;
    // More exceptions in flight when it is released than when it was made: its case is failing.
    int unwinding_at_start_ = std::uncaught_exceptions();
};

// One run of the tool as every case makes it, in the order every case takes and releases its
// resources: the environment lock, a scratch home (released after the home override), the home
// override, the live record where asked for, the command and the run, each noted in the case's
// record as it goes. Members are released in reverse order, on a failed check too. A failure of
// the machinery is reported at the body's line that made the run.
class CaseRun {
  public:
    explicit CaseRun(std::string_view payload, const CaseEnvironment& environment = {},
                     LiveRecord record = LiveRecord::absent,
                     SourceLine where = SourceLine::current())
        : lock_(acquire_environment_lock()),
          home_(step([] { return make_scratch_home(); }, where)),
          release_(home_),
          override_(step([&] { return overridden(home_); }, where)),
          result_(step([&] { return run_recorded(home_, payload, environment, record); }, where)),
          out_{"stdout", result_.out},
          err_{"stderr", result_.err} {}

    [[nodiscard]] const RunResult& result() const noexcept { return result_; }
    [[nodiscard]] const Stream& out() const noexcept { return out_; }
    [[nodiscard]] const Stream& err() const noexcept { return err_; }

  private:
    static HomeOverride overridden(const ScratchHome& home) {
        if (CaseRecord* noted = case_record()) noted->home = home.path();
        return override_home(home.path());
    }

    // Runs the tool with what it was given noted before it starts, so that a tool that cannot
    // start still shows them, and what came back noted after it ends.
    static RunResult run_recorded(const ScratchHome& home, std::string_view payload,
                                  const CaseEnvironment& environment, LiveRecord record) {
        CaseRecord* noted = case_record();
        if (record == LiveRecord::seeded) {
            seed_live_record(home.directory(), home.path(), CLEAR_TAVIK_ID, FIXED_SESSION_ID);
            if (noted != nullptr) {
                noted->records.push_back(
                    {std::string(CLEAR_TAVIK_ID), std::string(FIXED_SESSION_ID)});
            }
        }
        ToolCommand command = tool_command(home.path());
        for (const auto& [name, value] : environment) set_env(command, name, value);
        set_payload(command, std::string(payload));
        const RunOptions options = case_run_options ? *case_run_options : run_options_now();
        if (noted != nullptr) {
            noted->command = command;
            noted->launcher = options.launcher;
        }
        RunResult result = run(command, options);
        if (noted != nullptr) {
            noted->status = result.status;
            noted->stdout_bytes = result.out.size();
            noted->stderr_bytes = result.err.size();
        }
        return result;
    }

    EnvironmentLockHolder lock_;
    ScratchHome home_;
    HomeRelease release_;
    HomeOverride override_;
    RunResult result_;
    Stream out_;
    Stream err_;
};

// Where each case's body is defined, for the table below.
#define CASE_DEFINED_HERE(body) constexpr SourceLine body##_at{__FILE__, __LINE__ + 1};

CASE_DEFINED_HERE(emits_auto_pick_on_clean_startup)
void emits_auto_pick_on_clean_startup() {
    const CaseRun run(STARTUP_PAYLOAD);
    const Stream& out = run.out();
    const Stream& err = run.err();
    const RunResult& result = run.result();

    if (!result.status.success()) {
        const std::string statement =
            "tavik plugin-session-start exited non-zero: status=" + result.status.describe();
        fail(joined({statement, " stderr=", err}));
    }
    const auto line = first_auto_pick_candidate(out.bytes);
    if (!line) {
        constexpr std::string_view statement =
            "expected stdout to contain a hookSpecificOutput line with <zqt-live-auto-pick>";
        const bool spread =
            contains(out.bytes, "hookSpecificOutput") && contains(out.bytes, "zqt-live-auto-pick");
        fail(joined({statement, "; got stdout:\n", out, "\nstderr:\n", err,
                     spread ? "\nhint: both are there, on different lines: the envelope must be "
                              "one line (pretty-printed JSON is several)"
                            : ""}));
    }
    if (!contains(*line, R"("hookEventName":"SessionStart")")) {
        constexpr std::string_view statement = "envelope must carry SessionStart hookEventName";
        fail(joined({statement, "; got: ", *line, spelling_hint(*line)}));
    }
    if (!contains(*line, AUTO_PICK_TAG)) {
        constexpr std::string_view statement = "envelope must contain <zqt-live-auto-pick> tag";
        fail(joined({statement, "; got: ", *line,
                     holds_escaped_tag(*line)
                         ? "\nhint: the line holds the tag JSON-escaped (\\u003c for <), which "
                           "the check does not read as the tag; Go's encoding/json escapes it "
                           "unless the encoder has SetEscapeHTML(false)"
                         : ""}));
    }
}

CASE_DEFINED_HERE(rejects_veyra_wrapper_agent_type)
void rejects_veyra_wrapper_agent_type() {
    const CaseRun run(WRAPPER_STARTUP_PAYLOAD);
    expect_absent(run.out(), AUTO_PICK_TAG,
                  "veyra-wrapper session must NOT emit <zqt-live-auto-pick>");
    expect_absent(run.err(), "auto-pick", "veyra-wrapper rejection must be SILENT on stderr");
}

CASE_DEFINED_HERE(rejects_silently_when_handoff_child)
void rejects_silently_when_handoff_child() {
    const CaseRun run(STARTUP_PAYLOAD, {{"TAVIK_HANDOFF_CHILD", "1"}});
    expect_absent(run.out(), AUTO_PICK_TAG,
                  "TAVIK_HANDOFF_CHILD=1 must reject <zqt-live-auto-pick> emission");
    expect_absent(run.err(), "auto-pick",
                  "TAVIK_HANDOFF_CHILD=1 rejection must be SILENT on stderr");
}

CASE_DEFINED_HERE(coexists_with_orbitane_reorientation_on_clear)
void coexists_with_orbitane_reorientation_on_clear() {
    const CaseEnvironment environment = {{"TAVIK_SESSION_ID", std::string(FIXED_SESSION_ID)},
                                         {"ZQT_TRAMPOLINE_GUARD", "1"}};
    const CaseRun run(clear_payload(FIXED_SESSION_ID), environment, LiveRecord::seeded);
    expect_absent(run.out(), AUTO_PICK_TAG,
                  "source=clear must NOT emit <zqt-live-auto-pick> (disjointness with "
                  "reorientation path)");
    expect_absent(run.err(), "auto-pick", "source=clear path must be SILENT on auto-pick stderr");
}

// clang-format off
#define CASE_ENTRY(body) Case{#body, body, body##_at}
// clang-format on
constexpr std::array kCases = {
    CASE_ENTRY(coexists_with_orbitane_reorientation_on_clear),
    CASE_ENTRY(emits_auto_pick_on_clean_startup),
    CASE_ENTRY(rejects_silently_when_handoff_child),
    CASE_ENTRY(rejects_veyra_wrapper_agent_type),
};
#undef CASE_ENTRY
#undef CASE_DEFINED_HERE

// string_view compares bytes as unsigned char, which is byte order.
static_assert(std::ranges::is_sorted(kCases, {}, &Case::name),
              "the cases must stay sorted by name");

}  // namespace

void set_case_run_options(RunOptions options) {
    case_run_options = std::move(options);
}

std::span<const Case> all_cases() noexcept {
    return kCases;
}

const Case* find_case(std::string_view name) noexcept {
    const auto found = std::ranges::find(kCases, name, &Case::name);
    return found == kCases.end() ? nullptr : &*found;
}

}  // namespace auto_pick
