/*
 * Reads the settings of a tool run, bounds what is captured and words the failures. capture_limit
 * computes a bound of the kind capture_room enforces on a stream's buffer, and run_deadline keeps
 * the setting's text so that timed_out can quote it. A setting that cannot be parsed fails the
 * case instead of falling back to a default.
 */
#include "tool_run.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "case_failure.hpp"
#include "decoded_text.hpp"
#include "interruption.hpp"
#include "process_environment.hpp"
#include "run_failure.hpp"

std::vector<std::string> launcher_prefix(const char* value) {
    std::vector<std::string> parts;
    if (value == nullptr) return parts;
    std::string_view rest = value;
    while (!rest.empty()) {
        const std::size_t space = rest.find(' ');
        // A space at the front marks an empty word, which is skipped: "a  b " gives "a" and "b".
        if (space != 0) parts.emplace_back(rest.substr(0, space));
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
    }
    return parts;
}

void run_failed(const std::string& what, const std::string& error) {
    fail("failed to run tavik plugin-session-start: " + what + ": " + error);
}

void capture_out_of_memory(ByteBuffer& captured, const char* stream,
                           std::optional<std::size_t> kept) {
    // Counted before the buffer is dropped, and dropped before the message is built, which needs
    // memory too. A caller that hit the limit passes it as `kept`, since the buffer then holds
    // more than that.
    const std::size_t bytes = kept.value_or(captured.size());
    captured = ByteBuffer();
    fail("failed to run tavik plugin-session-start: out of memory capturing " +
         std::string(stream) + " after " + std::to_string(bytes) + " bytes");
}

namespace {

std::string evidence(const ByteBuffer& out, const ByteBuffer& err) {
    return "; got stdout:\n" + std::string(decode(out.view()).text()) + "\nstderr:\n" +
           std::string(decode(err.view()).text());
}

}  // namespace

RunDeadline run_deadline() {
    // Taken before the setting is parsed, so that work counts against the time allowed.
    const auto start = std::chrono::steady_clock::now();
    // An empty value counts as unset, as for the program's other variables.
    std::string text = environment_variable(kRunTimeoutVariable).value_or("");
    if (text.empty()) text = kDefaultRunTimeout;
    // Up to a year: beyond that the clock's arithmetic would overflow, and nobody waits that long.
    constexpr double kMostSeconds = 366.0 * 24 * 3600;
    char* end = nullptr;
    errno = 0;
    const double seconds = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it cannot use, so "5s" leaves `end` short of the text
    // and is refused, as are "inf", "nan" and 0.
    if (end != text.c_str() + text.size() || errno != 0 || !std::isfinite(seconds) ||
        seconds <= 0 || seconds > kMostSeconds) {
        run_failed(std::string(kRunTimeoutVariable) + "=" + text,
                   "not a number of seconds above 0 (and at most a year)");
    }
    const auto span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
    return {start + span, text};
}

std::size_t capture_limit(unsigned long long physical_memory) {
    if (const std::optional<std::string> text = environment_variable(kCaptureLimitVariable);
        text && !text->empty()) {
        char* end = nullptr;
        errno = 0;
        const unsigned long long bytes = std::strtoull(text->c_str(), &end, 10);
        // strtoull accepts a minus sign and wraps, turning "-1" into the largest value, hence the
        // search for '-'.
        if (*end != '\0' || errno != 0 || bytes == 0 || text->find('-') != std::string::npos) {
            run_failed(std::string(kCaptureLimitVariable) + "=" + *text,
                       "not a number of bytes above 0");
        }
        return static_cast<std::size_t>(std::min<unsigned long long>(bytes, SIZE_MAX));
    }
    // Both streams together then take an eighth; a failure showing them is copied about four
    // times over (the message, then GoogleTest's copies), which still fits in half of memory.
    constexpr unsigned kShare = 16;
    if (physical_memory == 0) return SIZE_MAX;  // unknown: only the allocator's refusal stops it
    // With 16 GiB of memory, each stream may hold 1 GiB.
    return static_cast<std::size_t>(
        std::min<unsigned long long>(physical_memory / kShare, SIZE_MAX));
}

std::span<char> capture_room(ByteBuffer& into, std::size_t wanted, std::size_t limit,
                             const char* stream) {
    // Reaching the limit exactly is allowed. With a limit of 10 and 8 bytes held, `left` is 2 and
    // the room at most 3; if all 3 arrive, the size is 11 and the next call fails.
    if (into.size() > limit) capture_out_of_memory(into, stream, limit);
    const std::size_t left = limit - into.size();
    std::span<char> room;
    try {
        room = into.prepare(std::min(wanted, left + 1));
    } catch (const std::bad_alloc&) {
        capture_out_of_memory(into, stream);
    }
    // All the room there is (a read may take more than asked for), up to one byte past the limit.
    return left < room.size() ? room.first(left + 1) : room;
}

void timed_out(const RunDeadline& deadline, const ByteBuffer& out, const ByteBuffer& err,
               const std::optional<std::string>& exited) {
    std::string statement =
        "tavik plugin-session-start did not finish within " + deadline.seconds + " s";
    // Set when the tool itself has ended, which tells a tool that hangs from a leftover process
    // that keeps the outputs open.
    if (exited) {
        statement +=
            ": it exited (" + *exited + "), but a process it started still holds its outputs";
    }
    fail(statement + evidence(out, err));
}

void stopped(const std::string& signal_name, const ByteBuffer& out, const ByteBuffer& err) {
    fail("tavik plugin-session-start was stopped by " + signal_name + evidence(out, err));
}

void interrupted(int sig, const ByteBuffer& out, const ByteBuffer& err) {
    fail(interrupted_statement(sig) + evidence(out, err));
}
