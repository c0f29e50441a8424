#include <nlohmann/json.hpp>

#include "case_failure.hpp"
#include "live_record.hpp"

namespace auto_pick {

std::string live_record_info(std::string_view tavik_id, std::string_view session_id,
                             long long pid) {
    nlohmann::ordered_json record;
    record["tavik_id"] = tavik_id;
    record["started"] = "2026-05-16 00:00:00 PDT";
    record["mode"] = "listen";
    record["pid"] = pid;
    record["session_id"] = session_id;
    record["state"] = "live";
    record["parent_pid"] = pid;
    try {
        return record.dump();
    } catch (const nlohmann::json::exception& e) {
        fail(e.what());
    }
}

std::vector<std::string> record_directories(std::string_view tavik_id,
                                            std::string_view separators) {
    std::vector<std::string> parts;
    std::string_view rest = tavik_id;
    while (!rest.empty()) {
        const std::size_t separator = rest.find_first_of(separators);
        if (separator != 0) parts.emplace_back(rest.substr(0, separator));
        if (separator == std::string_view::npos) break;
        rest.remove_prefix(separator + 1);
    }
    return parts;
}

}  // namespace auto_pick
