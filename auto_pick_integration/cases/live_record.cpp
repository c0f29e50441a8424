#include <nlohmann/json.hpp>

#include "case_failure.hpp"
#include "hook_contract.hpp"
#include "live_record.hpp"

namespace auto_pick {

std::string live_record_info(std::string_view tavik_id, std::string_view session_id,
                             long long pid) {
    nlohmann::ordered_json record;
    record["tavik_id"] = tavik_id;
    record["started"] = kRecordStarted;
    record["mode"] = kRecordMode;
    record["pid"] = pid;
    record["session_id"] = session_id;
    record["state"] = kRecordState;
    record["parent_pid"] = pid;
    try {
        return record.dump();
    } catch (const nlohmann::json::exception& e) {
        fail(e.what());
    }
}

}  // namespace auto_pick
