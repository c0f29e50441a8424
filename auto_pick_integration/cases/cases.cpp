// The four cases, in name order, which is the order they run in. Each is its script: its run of
// the tool, then its checks in order; the first that fails ends the case. The frame around them,
// in the contract's order, is the fixture's (case_fixture.hpp).

#include <cctype>
#include <string>
#include <string_view>

#include "case_fixture.hpp"
#include "hook_contract.hpp"
#include "tool_command.hpp"

namespace auto_pick {

namespace {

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

}  // namespace

TEST_F(auto_pick_integration, coexists_with_orbitane_reorientation_on_clear) {
    seed_live_record(CLEAR_TAVIK_ID, FIXED_SESSION_ID);
    run(clear_payload(FIXED_SESSION_ID),
        {{"TAVIK_SESSION_ID", std::string(FIXED_SESSION_ID)}, {"ZQT_TRAMPOLINE_GUARD", "1"}});
    expect_absent(out(), AUTO_PICK_TAG,
                  "source=clear must NOT emit <zqt-live-auto-pick> (disjointness with "
                  "reorientation path)");
    expect_absent(err(), "auto-pick", "source=clear path must be SILENT on auto-pick stderr");
}

TEST_F(auto_pick_integration, emits_auto_pick_on_clean_startup) {
    run(STARTUP_PAYLOAD);
    if (!result().status.success()) {
        const std::string statement =
            "tavik plugin-session-start exited non-zero: status=" + result().status.describe();
        fail(joined({statement, " stderr=", err()}));
    }
    const auto line = first_auto_pick_candidate(out().bytes);
    if (!line) {
        constexpr std::string_view statement =
            "expected stdout to contain a hookSpecificOutput line with <zqt-live-auto-pick>";
        const bool spread = contains(out().bytes, "hookSpecificOutput") &&
                            contains(out().bytes, "zqt-live-auto-pick");
        fail(joined({statement, "; got stdout:\n", out(), "\nstderr:\n", err(),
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

TEST_F(auto_pick_integration, rejects_silently_when_handoff_child) {
    run(STARTUP_PAYLOAD, {{"TAVIK_HANDOFF_CHILD", "1"}});
    expect_absent(out(), AUTO_PICK_TAG,
                  "TAVIK_HANDOFF_CHILD=1 must reject <zqt-live-auto-pick> emission");
    expect_absent(err(), "auto-pick", "TAVIK_HANDOFF_CHILD=1 rejection must be SILENT on stderr");
}

TEST_F(auto_pick_integration, rejects_veyra_wrapper_agent_type) {
    run(WRAPPER_STARTUP_PAYLOAD);
    expect_absent(out(), AUTO_PICK_TAG, "veyra-wrapper session must NOT emit <zqt-live-auto-pick>");
    expect_absent(err(), "auto-pick", "veyra-wrapper rejection must be SILENT on stderr");
}

}  // namespace auto_pick
