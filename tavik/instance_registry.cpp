/*
 * Searches the record directories of an instance registry for a live instance that belongs to one
 * session. The scan takes the record names in sorted order, passes over records that are not
 * ready, and parses each remaining info.json. The parsed object goes to a filter that checks
 * session, state and process. The first record to pass ends the scan, and problems met on the way
 * are collected as warnings beside the result instead of stopping it.
 */
#include "instance_registry.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "host_system.hpp"
#include "utf8.hpp"

namespace {

// A record describes one instance in a few hundred bytes; anything far larger is not a record.
constexpr std::size_t kMaxInfoSize = 1 << 20;

// The live instance described by `info`, if it is one for `session_id`.
std::optional<LiveInstance> live_instance(const std::string& name, const nlohmann::json& info,
                                          std::string_view session_id) {
    // The pointer refers into `info`, so it must not outlive that object; null means the key is
    // absent.
    const auto member = [&](const char* key) -> const nlohmann::json* {
        const auto it = info.find(key);
        return it == info.end() ? nullptr : &*it;
    };
    const auto* session = member("session_id");
    const auto* state = member("state");
    const auto* pid = member("pid");
    if (session == nullptr || !session->is_string() || *session != session_id) return {};
    // No type check is needed: a JSON value that is not a string compares unequal to "live".
    if (state == nullptr || *state != "live") return {};
    if (pid == nullptr || !pid->is_number_integer()) return {};
    const long long pid_value = pid->get<long long>();
    // A record can outlast its process, so the state it claims counts only while the pid is
    // running.
    if (!host::process_running(pid_value)) return {};
    LiveInstance instance{name, pid_value, ""};
    if (const auto* mode = member("mode"); mode != nullptr && mode->is_string()) {
        instance.mode = mode->get<std::string>();
    }
    return instance;
}

}  // namespace

RegistryScan find_live_instance(const std::filesystem::path& home, std::string_view session_id) {
    RegistryScan scan;
    host::RegistryDir::Opened opened{};
    std::string error;
    const host::RegistryDir registry = host::RegistryDir::open_registry(home, opened, error);
    // Only `failed` earns a warning; other results than `ok` give an empty scan in silence.
    if (opened != host::RegistryDir::Opened::ok) {
        if (opened == host::RegistryDir::Opened::failed) {
            scan.warnings.push_back("tavik: cannot read the instance registry: " + error);
        }
        return scan;
    }
    std::vector<std::string> names = registry.names();
    // Sorting makes the choice repeatable: if both "a" and "b" match, "a" wins whatever order the
    // directory lists them in.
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
        // Parsing without exceptions gives a discarded value for bad JSON. Invalid UTF-8 is given
        // the same value, so the one check below handles both.
        const nlohmann::json info = utf8::is_valid(*text)
                                        ? nlohmann::json::parse(*text, nullptr, false)
                                        : nlohmann::json(nlohmann::json::value_t::discarded);
        if (!info.is_object()) {
            scan.warnings.emplace_back(
                "tavik: skipping an instance record: info.json is not a JSON object");
            continue;
        }
        if (auto instance = live_instance(name, info, session_id)) {
            if (!utf8::is_valid(name)) {
                // Shown with replacement characters: the envelope carries only UTF-8.
                scan.warnings.emplace_back(
                    "tavik: an instance record's name is not UTF-8; shown repaired");
                // The id already holds the raw name, and the repair appends, so it must be emptied
                // first.
                instance->id.clear();
                utf8::append_repaired(instance->id, name);
            }
            scan.live = std::move(instance);
            break;
        }
    }
    return scan;
}
