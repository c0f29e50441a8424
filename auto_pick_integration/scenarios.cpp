/*
 * Runs the tool in four cases and checks what it prints: one expects the auto-pick block, the
 * others expect silence about it. Each case takes the environment lock, makes a scratch home and
 * overrides the home with it, then builds a command, gives it a payload and runs it. These locals
 * are destroyed in reverse order, so the override goes before its directory is removed and the
 * lock is freed last. A failed check throws, and the same releases happen during unwinding.
 */
#include "scenarios.hpp"

#include <string>
#include <string_view>

#include "case_failure.hpp"
#include "decoded_text.hpp"
#include "environment_lock.hpp"
#include "home_override.hpp"
#include "hook_contract.hpp"
#include "live_record.hpp"
#include "output_lines.hpp"
#include "scratch_home.hpp"
#include "tool_command.hpp"
#include "tool_run.hpp"

namespace {

bool contains(std::string_view text, std::string_view needle) {
    return text.find(needle) != std::string_view::npos;
}

// The captured text goes last and whole, so the statement stays readable in front of a long
// stream: "s" with label "stdout" gives "s; got stdout:" and the text from the next line on.
std::string with_evidence(std::string_view statement, std::string_view label,
                          std::string_view text) {
    std::string message(statement);
    message.append("; got ").append(label).append(":\n").append(text);
    return message;
}

// The two checks of a silent path: no auto-pick block on standard output, then no mention of
// auto-pick on standard error.
void expect_silence(const RunResult& result, std::string_view stdout_statement,
                    std::string_view stderr_statement) {
    const DecodedText out = decode(result.out.view());
    const DecodedText err = decode(result.err.view());
    // Standard output is checked first, so when both streams break the silence only this failure
    // is reported. The exit status plays no part here.
    if (contains(out.text(), AUTO_PICK_TAG)) {
        fail(with_evidence(stdout_statement, "stdout", out.text()));
    }
    // Searches for the bare word, not the tag, so a plain diagnostic that mentions auto-pick also
    // breaks the silence.
    if (contains(err.text(), "auto-pick")) {
        fail(with_evidence(stderr_statement, "stderr", err.text()));
    }
}

}  // namespace

void emits_auto_pick_on_clean_startup() {
    const EnvironmentLockHolder lock = acquire_environment_lock();
    const ScratchHome home = make_scratch_home();
    const HomeOverride home_override = override_home(home.path());

    ToolCommand command = tool_command(home.path());
    set_payload(command, std::string(STARTUP_PAYLOAD));
    const RunResult result = run(std::move(command));
    const DecodedText out = decode(result.out.view());
    const DecodedText err = decode(result.err.view());

    // Checked before the output, so that a tool that failed is reported with its status and not as
    // a missing line.
    if (!result.status.success()) {
        fail("tavik plugin-session-start exited non-zero: status=" + result.status.describe() +
             " stderr=" + std::string(err.text()));
    }
    const auto line = first_auto_pick_candidate(out.text());
    // The checks below dereference `line`; fail() does not return, so they are reached only when a
    // candidate was found.
    if (!line) {
        fail(with_evidence(
                 "expected stdout to contain a hookSpecificOutput line with <zqt-live-auto-pick>",
                 "stdout", out.text()) +
             "\nstderr:\n" + std::string(err.text()));
    }
    // Compares exact bytes with no space after the colon, so a change in the tool's JSON spacing
    // fails here too.
    if (!contains(*line, R"("hookEventName":"SessionStart")")) {
        fail("envelope must carry SessionStart hookEventName; got: " + std::string(*line));
    }
    // Looks at the same line as the event name, so a tag elsewhere in the output does not count.
    if (!contains(*line, AUTO_PICK_TAG)) {
        fail("envelope must contain <zqt-live-auto-pick> tag; got: " + std::string(*line));
    }
}

void rejects_veyra_wrapper_agent_type() {
    const EnvironmentLockHolder lock = acquire_environment_lock();
    const ScratchHome home = make_scratch_home();
    const HomeOverride home_override = override_home(home.path());

    ToolCommand command = tool_command(home.path());
    set_payload(command, std::string(WRAPPER_STARTUP_PAYLOAD));
    const RunResult result = run(std::move(command));
    expect_silence(result, "veyra-wrapper session must NOT emit <zqt-live-auto-pick>",
                   "veyra-wrapper rejection must be SILENT on stderr");
}

void rejects_silently_when_handoff_child() {
    const EnvironmentLockHolder lock = acquire_environment_lock();
    const ScratchHome home = make_scratch_home();
    const HomeOverride home_override = override_home(home.path());

    ToolCommand command = tool_command(home.path());
    // The payload is that of the clean startup case, so this variable is what sets the two cases
    // apart.
    set_env(command, "TAVIK_HANDOFF_CHILD", "1");
    set_payload(command, std::string(STARTUP_PAYLOAD));
    const RunResult result = run(std::move(command));
    expect_silence(result, "TAVIK_HANDOFF_CHILD=1 must reject <zqt-live-auto-pick> emission",
                   "TAVIK_HANDOFF_CHILD=1 rejection must be SILENT on stderr");
}

void coexists_with_orbitane_reorientation_on_clear() {
    const EnvironmentLockHolder lock = acquire_environment_lock();
    const ScratchHome home = make_scratch_home();
    const HomeOverride home_override = override_home(home.path());

    // The record must exist before the tool starts. It is seeded with the same session id that the
    // payload and TAVIK_SESSION_ID carry.
    seed_live_record(home.fd(), home.path(), CLEAR_TAVIK_ID, FIXED_SESSION_ID);
    std::string payload = clear_payload(FIXED_SESSION_ID);
    ToolCommand command = tool_command(home.path());
    set_env(command, "TAVIK_SESSION_ID", std::string(FIXED_SESSION_ID));
    set_env(command, "ZQT_TRAMPOLINE_GUARD", "1");
    set_payload(command, std::move(payload));
    const RunResult result = run(std::move(command));
    // Other text on either stream does not fail the case; only auto-pick output does.
    expect_silence(result,
                   "source=clear must NOT emit <zqt-live-auto-pick> (disjointness with "
                   "reorientation path)",
                   "source=clear path must be SILENT on auto-pick stderr");
}
