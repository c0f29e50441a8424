#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

// What bounds a run of the tool (its deadline, the capture limit) and how a run fails its case,
// the same on every platform.

// How much of an output stream one read asks for.
inline constexpr std::size_t kReadChunk = std::size_t{64} << 10;

// "failed to run tavik plugin-session-start: <what>: <error>".
[[noreturn]] void run_failed(const std::string& what, const std::string& error);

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
    // Whether the console note of a run without a deadline is due at `now` (once).
    [[nodiscard]] bool note_due(Clock::time_point now) const {
        return note_at_ && now >= *note_at_;
    }
    // Prints that note, saying what stopped the tool (`stopped_by`) when it is stopped.
    void note(const std::string& stopped_by);
    // As given, e.g. "30".
    [[nodiscard]] const std::string& seconds() const { return seconds_; }

  private:
    std::optional<Clock::time_point> at_;
    std::string seconds_;
    std::optional<Clock::time_point> note_at_;
};

// How long the end of a run may wait for what it kills to be gone: far beyond what killing and
// reaping takes. A process that cannot end (frozen by a cgroup freezer, stuck in the kernel)
// must not hold the program for ever.
inline constexpr std::chrono::seconds kEndingBound{5};

// How long a run without a deadline goes before its note.
inline constexpr std::chrono::seconds kStillRunningAfter{10};

// Fails the run for a stream that went past the capture limit (a read that would take it beyond:
// a stream of exactly the limit fits), naming it and the limit.
[[noreturn]] void capture_limit_passed(const char* stream, std::size_t limit);
