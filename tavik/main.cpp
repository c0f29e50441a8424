// A stand-in for the `tavik` tool with its session-start hook.

#include <algorithm>
#include <string>
#include <string_view>

#include "host_system.hpp"
#include "session_start.hpp"

namespace {

constexpr int kExitUsage = 2;

// Far more than any host sends; a larger payload is refused without reading the rest.
constexpr std::size_t kMaxPayload = std::size_t{16} << 20;

constexpr std::string_view kUsage =
    "usage: tavik plugin-session-start\n"
    "  Session-start hook: reads the host's JSON payload on standard input and answers with\n"
    "  hook envelopes on standard output.\n";

bool write_all(host::OutStream stream, std::string_view bytes) {
    std::string error;
    return host::write_all(stream, bytes, error);
}

int fail_with(std::string_view message) {
    write_all(host::OutStream::err, std::string(kDiagnosticPrefix).append(message) + "\n");
    return kExitBadInput;
}

int session_start() {
    // Read straight into the payload, growing it as needed: a large stack buffer would cost
    // page faults on every start for a payload of a few dozen bytes.
    std::string payload(4096, '\0');
    std::size_t used = 0;
    while (true) {
        if (used == payload.size()) payload.resize(std::min(payload.size() * 2, kMaxPayload + 1));
        std::string error;
        const long long n = host::read_input(payload.data() + used, payload.size() - used, error);
        if (n == 0) break;
        if (n < 0) return fail_with("cannot read standard input: " + error);
        used += static_cast<std::size_t>(n);
        if (used > kMaxPayload) return fail_with("payload larger than 16 MiB");
    }
    payload.resize(used);
    const HookAnswer answer = plugin_session_start(payload, HookEnvironment::from_process());
    std::string error;
    if (!host::write_all(host::OutStream::out, answer.out, error)) {
        return fail_with("cannot write standard output: " + error);
    }
    write_all(host::OutStream::err, answer.err);
    return answer.exit_status;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (argc == 2 && (command == "--help" || command == "-h")) {
        return write_all(host::OutStream::out, kUsage) ? 0 : 1;
    }
    if (argc == 2 && command == "plugin-session-start") return session_start();
    write_all(host::OutStream::err, kUsage);
    return kExitUsage;
}
