#include "session_start.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "host_system.hpp"
#include "instance_registry.hpp"
#include "json_members.hpp"
#include "utf8.hpp"

namespace {

bool set_and_not_empty(const std::optional<std::string>& value) {
    return value && !value->empty();
}

HookAnswer bad_input(std::string_view problem) {
    HookAnswer answer;
    answer.exit_status = kExitBadInput;
    answer.err.append(kDiagnosticPrefix).append(problem).append("\n");
    return answer;
}

// One envelope line: compact JSON, so that hosts reading line by line see a whole object.
std::string envelope(std::string context) {
    nlohmann::ordered_json inner;
    inner["hookEventName"] = "SessionStart";
    inner["additionalContext"] = std::move(context);
    nlohmann::ordered_json outer;
    outer["hookSpecificOutput"] = std::move(inner);
    // Every text here is valid UTF-8 already; should one slip through that is not, it is
    // repaired rather than ending the hook.
    return outer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Text from the payload or the registry, made safe to place inside a block or its tag: it can
// neither open nor close a block, nor end the tag's attribute.
std::string markup_text(std::string_view raw) {
    std::string text;
    for (const char c : raw) {
        switch (c) {
            case '&': text += "&amp;"; break;
            case '"': text += "&quot;"; break;
            case '<': text += "&lt;"; break;
            case '>': text += "&gt;"; break;
            default: text += c;
        }
    }
    return text;
}

std::string auto_pick_block(const std::string& session_id) {
    return "<zqt-live-auto-pick>\nAuto-pick is on for session " + markup_text(session_id) +
           ": the first live tavik instance that registers for this session is picked for it "
           "automatically.\n</zqt-live-auto-pick>";
}

std::string reorientation_block(const LiveInstance& instance, const std::string& session_id) {
    std::string mode = instance.mode.empty() ? "" : ", mode " + markup_text(instance.mode);
    return "<orbitane-reorientation instance=\"" + markup_text(instance.id) + "\">\nSession " +
           markup_text(session_id) + " was cleared while tavik instance " +
           markup_text(instance.id) + " (pid " + std::to_string(instance.pid) + mode +
           ") is live for it; reorient to that instance.\n</orbitane-reorientation>";
}

HookAnswer on_clear(const HookEnvironment& env, const std::string& payload_session) {
    const std::optional<std::string>& home =
        set_and_not_empty(env.zqt_home) ? env.zqt_home : env.home;
    if (!set_and_not_empty(home)) {
        return bad_input("no home directory: set " + std::string(host::home_variables()));
    }
    const std::string& session = env.session_id ? *env.session_id : payload_session;

    RegistryScan scan = find_live_instance(host::path_from_text(*home), session);
    HookAnswer answer;
    for (const std::string& warning : scan.warnings) answer.err.append(warning).append("\n");
    if (scan.live) answer.out = envelope(reorientation_block(*scan.live, session));
    return answer;
}

}  // namespace

HookEnvironment HookEnvironment::from_process() {
    return {host::environment_variable("ZQT_HOME"), host::user_home(),
            host::environment_variable("TAVIK_HANDOFF_CHILD"),
            host::environment_variable("TAVIK_SESSION_ID")};
}

HookAnswer plugin_session_start(std::string_view payload, const HookEnvironment& env) {
    if (payload.empty()) return bad_input("empty payload on standard input");
    // JSON has no place for a raw NUL, and a parser that stops at one would take the text
    // before it for the whole payload.
    if (payload.find('\0') != std::string_view::npos) return bad_input("payload holds a NUL byte");
    if (!utf8::is_valid(payload)) return bad_input("payload is not valid UTF-8");
    const JsonMembers read = read_members(payload, {"source", "session_id", "agent_type"});
    switch (read.read) {
        case JsonRead::object: break;
        case JsonRead::not_json: return bad_input("payload is not valid JSON");
        case JsonRead::not_object: return bad_input("payload must be a JSON object");
        case JsonRead::too_deep:
            return bad_input("payload is nested more than " + std::to_string(kMaxJsonDepth) +
                             " levels deep");
    }
    const nlohmann::json& input = read.members;

    for (const char* key : {"source", "session_id"}) {
        const auto it = input.find(key);
        if (it == input.end()) return bad_input(std::string("payload has no \"") + key + "\"");
        if (!it->is_string()) return bad_input(std::string("\"") + key + "\" must be a string");
    }
    const auto agent_type = input.find("agent_type");
    if (agent_type != input.end() && !agent_type->is_string()) {
        return bad_input("\"agent_type\" must be a string");
    }
    const auto& source = input["source"].get_ref<const std::string&>();
    const auto& session_id = input["session_id"].get_ref<const std::string&>();
    const bool known =
        source == "startup" || source == "clear" || source == "resume" || source == "compact";
    if (!known) return bad_input("unknown \"source\" " + input["source"].dump());

    // A handoff child belongs to a session its parent already set up: it adds nothing.
    if (env.handoff_child == "1") return {};
    if (source == "startup") {
        // The veyra wrapper picks its own instance.
        if (agent_type != input.end() && *agent_type == "veyra") return {};
        return {0, envelope(auto_pick_block(session_id)), ""};
    }
    if (source == "clear") return on_clear(env, session_id);
    return {};  // resume and compact keep whatever the session already has
}
