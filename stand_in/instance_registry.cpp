/*
 * Searches the registry under a home directory for the running instance that belongs to one
 * session. Each record passes through the same steps: open its directory, look for the ready
 * marker, read and parse info.json, then match session, state and process. Records that are
 * unreadable or malformed add a warning and the search goes on; those that are merely not ready or
 * not a match are passed over silently. The first match ends the search.
 */
#include "instance_registry.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "host_system.hpp"
#include "json_members.hpp"
#include "utf8.hpp"

namespace {

// A record describes one instance in a few hundred bytes; anything far larger is not a record.
constexpr std::size_t kMaxInfoSize = 1 << 20;

// The live instance described by `info`, if it is one for `session_id`.
std::optional<LiveInstance> live_instance(const std::string& name, const nlohmann::json& info,
                                          std::string_view session_id) {
    // The pointer leads into `info`, so it is valid only as long as `info` is.
    const auto member = [&](const char* key) -> const nlohmann::json* {
        const auto it = info.find(key);
        return it == info.end() ? nullptr : &*it;
    };
    const auto* session = member("session_id");
    const auto* state = member("state");
    const auto* pid = member("pid");
    if (session == nullptr || !session->is_string() || *session != session_id) return {};
    // No type test is needed: a JSON value that is not a string never equals one.
    if (state == nullptr || *state != "live") return {};
    // 12 is accepted, but 12.0 and "12" are not. Zero and negative numbers get past this and are
    // refused by process_running().
    if (pid == nullptr || !pid->is_number_integer()) return {};
    const long long pid_value = pid->get<long long>();
    // A record can still say "live" after its process has ended, so the system has the last word.
    if (!host::process_running(pid_value)) return {};
    LiveInstance instance{name, pid_value, ""};
    // `mode` is optional: when absent or not a string it stays empty, and the instance still
    // counts.
    if (const auto* mode = member("mode"); mode != nullptr && mode->is_string()) {
        instance.mode = mode->get<std::string>();
    }
    return instance;
}

// `text` fit for one line of a warning: ill-formed UTF-8 and control characters (a line feed in
// a home's name) shown as U+FFFD.
std::string one_line(std::string_view text) {
    std::string repaired;
    utf8::append_repaired(repaired, text);
    std::string line;
    for (const char c : repaired) {
        // Where char is signed, bytes from 0x80 up are negative and would pass for control
        // characters without this cast.
        const auto byte = static_cast<unsigned char>(c);
        // Each byte of a multi-byte UTF-8 character is 0x80 or more, so testing single bytes
        // cannot break one apart.
        if (byte < 0x20 || byte == 0x7F) {
            line.append(utf8::kReplacement);
        } else {
            line += c;
        }
    }
    return line;
}

}  // namespace

RegistryScan find_live_instance(const std::filesystem::path& home, std::string_view session_id) {
    RegistryScan scan;
    host::RegistryDir::Opened opened{};
    std::string error;
    const host::RegistryDir registry = host::RegistryDir::open_registry(home, opened, error);
    if (opened != host::RegistryDir::Opened::ok) {
        // A missing registry gives an empty result without a warning; only a failure to open it is
        // reported.
        if (opened == host::RegistryDir::Opened::failed) {
            scan.warnings.push_back("tavik: cannot read the instance registry " +
                                    one_line(host::path_text(home / "tavikery")) + ": " + error);
        }
        return scan;
    }
    std::vector<std::string> names = registry.names();
    // The listing has no fixed order, so sorting makes the choice repeatable. It compares text, so
    // "10" comes before "9".
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const host::RegistryDir record = registry.subdirectory(name);
        if (!record.is_open()) continue;                  // not a record directory
        if (!record.has_regular_file("ready")) continue;  // not ready yet
        std::string problem;
        const std::optional<std::string> text =
            record.read_file("info.json", kMaxInfoSize, problem);
        if (!text) {
            scan.warnings.push_back("tavik: skipping an instance record: " + problem);
            continue;
        }
        // Ill-formed text is never parsed: the default JsonMembers reads as `not_json`, which
        // leads to the "not a JSON object" warning below.
        const JsonMembers info = utf8::is_valid(*text)
                                     ? read_members(*text, {"session_id", "state", "pid", "mode"})
                                     : JsonMembers{};
        if (info.read == JsonRead::too_deep) {
            scan.warnings.push_back(
                "tavik: skipping an instance record: info.json is nested more than " +
                std::to_string(kMaxJsonDepth) + " levels deep");
            continue;
        }
        if (info.read != JsonRead::object) {
            scan.warnings.emplace_back(
                "tavik: skipping an instance record: info.json is not a JSON object");
            continue;
        }
        if (auto instance = live_instance(name, info.members, session_id)) {
            if (!utf8::is_valid(name)) {
                // Shown with replacement characters: the envelope carries only UTF-8.
                scan.warnings.emplace_back(
                    "tavik: an instance record's name is not UTF-8; shown repaired");
                // The id holds the raw name until now, and append_repaired() adds to what is
                // there. The raw name was needed to open the record.
                instance->id.clear();
                utf8::append_repaired(instance->id, name);
            }
            scan.live = std::move(instance);
            // Later records are neither opened nor warned about; warnings from earlier ones are
            // kept.
            break;
        }
    }
    return scan;
}
