#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "byte_buffer.hpp"

// How a run of the tool fails its case, the same on every platform.

// How much of an output stream one read asks for.
inline constexpr std::size_t kReadChunk = std::size_t{64} << 10;

// "failed to run tavik plugin-session-start: <what>: <error>".
[[noreturn]] void run_failed(const std::string& what, const std::string& error);

// Fails the run for want of memory to keep more of `stream`, naming it and how much of it was
// captured. The captured bytes are given back first: the message needs a little memory too.
[[noreturn]] void capture_out_of_memory(ByteBuffer& captured, const char* stream);

// Room in `into` for at least `wanted` more bytes of `stream` (more where the buffer has it),
// reaching at most one byte past `limit`, so that a stream of exactly `limit` bytes still fits.
// Fails the run when `into` already holds more than `limit`, or when there is no memory for the
// room.
[[nodiscard]] std::span<char> capture_room(ByteBuffer& into, std::size_t wanted, std::size_t limit,
                                           const char* stream);

// The machine's memory as far as this process may use it: physical memory, or less where the
// system says so (the memory limit of the process's own cgroup or of one above it); 0 when
// unknown. Per platform.
[[nodiscard]] unsigned long long usable_memory() noexcept;

// The files that hold the memory limits binding this process, given its /proc/self/cgroup
// (`membership`) and /proc/self/mountinfo (`mounts`): for cgroup v2 and for the v1 memory
// controller, its own cgroup's limit file and those of each cgroup above it, up to the mounted
// root of the hierarchy (a container sees only its own part). The lowest of them binds.
[[nodiscard]] std::vector<std::string> memory_limit_files(std::string_view membership,
                                                          std::string_view mounts);

// Reports the case as interrupted by `sig`, with what the tool had printed until then.
[[noreturn]] void interrupted(int sig, const ByteBuffer& out, const ByteBuffer& err);

// When a run must have finished, and how the limit reads in a message. A run without one
// says once, kStillRunningAfter into it, that it is still running and how to set one.
class RunDeadline {
  public:
    using Clock = std::chrono::steady_clock;

    RunDeadline(Clock::time_point start, std::optional<double> seconds, std::string as_given);

    // Whether the deadline has passed at `now`; never, without one.
    [[nodiscard]] bool passed(Clock::time_point now) const { return at_ && now >= *at_; }
    // The next moment the run must look at the clock: its deadline, or its note; none when
    // neither is left.
    [[nodiscard]] std::optional<Clock::time_point> next() const;
    // Prints the console note of a run without a deadline once its moment has come.
    void note_if_due(Clock::time_point now);
    // As given, e.g. "30".
    [[nodiscard]] const std::string& seconds() const { return seconds_; }

  private:
    std::optional<Clock::time_point> at_;
    std::string seconds_;
    std::optional<Clock::time_point> note_at_;
};

// How long a run without a deadline goes before its note.
inline constexpr std::chrono::seconds kStillRunningAfter{10};

// The deadline of a run starting now: from kRunTimeoutVariable, else from the one the build's
// test driver hands over (kBuildRunTimeoutVariable), else none. Fails the run when the value is
// not a number of seconds (see run_setting_error).
[[nodiscard]] RunDeadline run_deadline();

// How many bytes one stream may capture: kCaptureLimitVariable when set, else a share of the
// memory the program may use (`physical_memory`, 0 when unknown; see kCaptureShare).
[[nodiscard]] std::size_t capture_limit(unsigned long long physical_memory);

// The share of memory one stream may capture. A failure that shows both streams holds them
// about eight times over at its peak with an XML report (the captured bytes, the message, the
// text shown on the console, GoogleTest's copies and the report's), about six times with a JSON
// report and four without one: with each stream at most a 32nd, that is at most half of the
// memory, which leaves the rest to the program, its tool and whatever shares its cgroup.
inline constexpr unsigned kCaptureShare = 32;

// Fails the run for a stream that went past the capture limit, naming it and the limit. The
// captured bytes are given back first.
[[noreturn]] void capture_limit_passed(ByteBuffer& captured, const char* stream, std::size_t limit);

// Reports the run as not finished by its deadline, with what the tool had printed. `exited` is
// the tool's exit status when the tool itself had exited and only something it started still
// held its outputs.
[[noreturn]] void timed_out(const RunDeadline& deadline, const ByteBuffer& out,
                            const ByteBuffer& err, const std::optional<std::string>& exited);

// Reports the tool as stopped (by `signal_name`, e.g. "SIGTTOU"), with what it had printed.
[[noreturn]] void stopped(const std::string& signal_name, const ByteBuffer& out,
                          const ByteBuffer& err);
