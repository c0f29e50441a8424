// A stand-in for the `tavik` tool with its session-start hook.

#include <algorithm>
#include <new>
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

// Reads standard input to its end into `payload`; false, with `problem` saying why, when it
// cannot or when it holds more than kMaxPayload bytes.
bool read_payload(std::string& payload, std::string& problem) {
    // Read straight into the payload, growing it as needed: a large stack buffer would cost
    // page faults on every start for a payload of a few dozen bytes. Once the payload fills the
    // limit, one byte more is read aside: growing for it would double the buffer.
    payload.assign(4096, '\0');
    std::size_t used = 0;
    char beyond = 0;
    while (true) {
        if (used == payload.size() && used < kMaxPayload) {
            payload.resize(std::min(used * 2, kMaxPayload));
        }
        const bool full = used == kMaxPayload;
        std::string error;
        const long long n = host::read_input(full ? &beyond : payload.data() + used,
                                             full ? 1 : payload.size() - used, error);
        if (n == 0) break;
        if (n < 0) {
            problem = "cannot read standard input: " + error;
            return false;
        }
        used += static_cast<std::size_t>(n);
        if (used > kMaxPayload) {
            problem = "payload larger than 16 MiB";
            return false;
        }
    }
    payload.resize(used);
    return true;
}

int session_start() {
    std::string payload;
    if (std::string problem; !read_payload(payload, problem)) return fail_with(problem);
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
    if (argc == 2 && command == "plugin-session-start") {
        try {
            return session_start();
        } catch (const std::bad_alloc&) {
            // What was being built is gone by now; the message itself takes no memory.
            write_all(host::OutStream::err, kDiagnosticPrefix);
            write_all(host::OutStream::err, "out of memory\n");
            return kExitBadInput;
        }
    }
    write_all(host::OutStream::err, kUsage);
    return kExitUsage;
}
