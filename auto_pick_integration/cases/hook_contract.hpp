#pragma once

#include <array>
#include <string>
#include <string_view>

namespace auto_pick {

// What the cases give `tavik plugin-session-start` and what they look for in its answer.

// The baseline environment of every case's command, in this order: the scratch home under these
// names, then these variables of the caller's removed, since they would change what the hook does.
inline constexpr std::array<const char*, 3> kBaselineHomeNames = {"ZQT_HOME", "HOME",
                                                                  "USERPROFILE"};
inline constexpr std::array<const char*, 5> kBaselineRemoved = {
    "TAVIK_HANDOFF_CHILD", "ZQT_TRAMPOLINE_GUARD", "TAVIK_ECHO_COMMUNE", "TAVIK_SKIP_RESUME",
    "CLAUDE_CODE_TEAM_NAME"};

inline constexpr std::string_view FIXED_SESSION_ID = "00000000-0000-4000-8000-000000000000";

// Opening tag of the auto-pick block.
inline constexpr std::string_view AUTO_PICK_TAG = "<zqt-live-auto-pick>";

inline constexpr std::string_view STARTUP_PAYLOAD =
    R"({"source":"startup","session_id":"00000000-0000-4000-8000-000000000000"})";

inline constexpr std::string_view WRAPPER_STARTUP_PAYLOAD =
    R"({"source":"startup","agent_type":"veyra","session_id":"00000000-0000-4000-8000-000000000000"})";

// Instance id of the live record seeded for the clear case.
inline constexpr std::string_view CLEAR_TAVIK_ID = "phase33-test-clear";

// The live record's info.json holds, in this order: its instance id, kRecordStarted, kRecordMode,
// the test process's id as `pid`, its session id, kRecordState, and the same id as `parent_pid`.
inline constexpr std::string_view kRecordStarted = "2026-05-16 00:00:00 PDT";
inline constexpr std::string_view kRecordMode = "listen";
inline constexpr std::string_view kRecordState = "live";

inline std::string clear_payload(std::string_view session_id) {
    constexpr std::string_view head = R"({"source":"clear","session_id":")";
    constexpr std::string_view tail = R"("})";
    std::string payload;
    payload.reserve(head.size() + session_id.size() + tail.size());
    payload.append(head).append(session_id).append(tail);
    return payload;
}

}  // namespace auto_pick
