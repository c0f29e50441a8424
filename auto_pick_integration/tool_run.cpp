#include "tool_run.hpp"

#include "case_failure.hpp"
#include "decoded_text.hpp"
#include "interruption.hpp"
#include "run_failure.hpp"

std::vector<std::string> launcher_prefix(const char* value) {
    std::vector<std::string> parts;
    if (value == nullptr) return parts;
    std::string_view rest = value;
    while (!rest.empty()) {
        const std::size_t space = rest.find(' ');
        if (space != 0) parts.emplace_back(rest.substr(0, space));
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
    }
    return parts;
}

void run_failed(const std::string& what, const std::string& error) {
    fail("failed to run tavik plugin-session-start: " + what + ": " + error);
}

void capture_out_of_memory(ByteBuffer& captured, const char* stream) {
    const std::size_t bytes = captured.size();
    captured = ByteBuffer();
    fail("failed to run tavik plugin-session-start: out of memory capturing " +
         std::string(stream) + " after " + std::to_string(bytes) + " bytes");
}

void interrupted(int sig, const ByteBuffer& out, const ByteBuffer& err) {
    fail(interrupted_statement(sig) + "; got stdout:\n" + std::string(decode(out.view()).text()) +
         "\nstderr:\n" + std::string(decode(err.view()).text()));
}
