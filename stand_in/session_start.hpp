#pragma once

#include <optional>
#include <string>
#include <string_view>

// The parts of the process environment that `plugin-session-start` reads.
struct HookEnvironment {
    std::optional<std::string> zqt_home;
    std::optional<std::string> home;  // the user's home: HOME (Windows: USERPROFILE, else HOME)
    std::optional<std::string> handoff_child;  // TAVIK_HANDOFF_CHILD
    std::optional<std::string> session_id;     // TAVIK_SESSION_ID

    [[nodiscard]] static HookEnvironment from_process();
};

// What the hook writes and how it exits.
struct HookAnswer {
    int exit_status = 0;
    std::string out;
    std::string err;
};

inline constexpr int kExitBadInput = 1;

// Opens every line the hook writes to standard error about input it cannot use.
inline constexpr std::string_view kDiagnosticPrefix = "tavik plugin-session-start: ";

// The hook's whole decision for one payload: a SessionStart envelope with the auto-pick block on
// a plain startup, a reorientation envelope on a clear with a live instance for the session,
// silence for the veyra wrapper, handoff children, resume and compact, and one line on standard
// error (exit 1) for input it cannot use.
[[nodiscard]] HookAnswer plugin_session_start(std::string_view payload, const HookEnvironment& env);
