#include "command.hpp"

#include <algorithm>
#include <string_view>

#include "process_environment.hpp"

namespace auto_pick {

namespace {

bool names(std::string_view entry, std::string_view name) {
    return entry.size() > name.size() && entry[name.size()] == '=' &&
           same_variable_name(entry.substr(0, name.size()), name);
}

}  // namespace

void set_env(ToolCommand& command, std::string name, std::string value) {
    command.environment.push_back({std::move(name), std::move(value)});
}

void set_payload(ToolCommand& command, std::string bytes) {
    command.payload = std::move(bytes);
}

std::vector<std::string> child_environment(std::vector<std::string> entries,
                                           const std::vector<EnvChange>& changes) {
    for (const EnvChange& change : changes) {
        std::erase_if(entries, [&](const std::string& entry) { return names(entry, change.name); });
        if (change.value) entries.push_back(change.name + '=' + *change.value);
    }
    return entries;
}

}  // namespace auto_pick
