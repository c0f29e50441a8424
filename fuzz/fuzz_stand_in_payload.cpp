// The stand-in's hook on arbitrary payloads and environments: it never crashes, always ends
// with a defined exit status, answers bad input with one line on standard error and nothing
// else, and everything it prints on standard output is a SessionStart envelope.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "session_start.hpp"

namespace {

constexpr std::string_view kSession = "00000000-0000-4000-8000-000000000000";

// A home with one live record for kSession, made once per process.
const std::string& home() {
    static const std::string path = [] {
        std::string dir = (std::filesystem::temp_directory_path() / "fuzz-home-XXXXXX").string();
        if (mkdtemp(dir.data()) == nullptr) std::abort();
        const auto record = std::filesystem::path(dir) / "tavikery" / "live";
        std::filesystem::create_directories(record);
        std::ofstream(record / "ready").flush();
        std::ofstream(record / "info.json") << R"({"pid":)" << getpid() << R"(,"session_id":")"
                                            << kSession << R"(","state":"live","mode":"listen"})";
        return dir;
    }();
    return path;
}

void check_envelopes(const std::string& out) {
    std::size_t start = 0;
    while (start < out.size()) {
        const std::size_t end = out.find('\n', start);
        if (end == std::string::npos) std::abort();  // every line is complete
        const auto line = nlohmann::json::parse(out.substr(start, end - start), nullptr, false);
        if (!line.is_object() || line.value("/hookSpecificOutput/hookEventName"_json_pointer,
                                            std::string()) != "SessionStart") {
            std::abort();
        }
        start = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the environment; the rest is the payload.
    const std::uint8_t knobs = data[0];
    HookEnvironment env;
    if ((knobs & 1) != 0) env.zqt_home = home();
    if ((knobs & 2) != 0) env.home = home();
    if ((knobs & 4) != 0) env.handoff_child = "1";
    if ((knobs & 8) != 0) env.session_id = std::string(kSession);
    const std::string_view payload(reinterpret_cast<const char*>(data + 1), size - 1);

    const HookAnswer answer = plugin_session_start(payload, env);
    if (answer.exit_status == 1) {
        const bool one_line = answer.err.find('\n') == answer.err.size() - 1;
        if (!answer.out.empty() || !one_line) std::abort();
    } else if (answer.exit_status == 0) {
        check_envelopes(answer.out);
        if (env.handoff_child && !answer.out.empty()) std::abort();
        if (answer.err.find("auto-pick") != std::string::npos) std::abort();
    } else {
        std::abort();
    }
    return 0;
}
