#pragma once

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tool_run.hpp"
#include "unique_fd.hpp"

#ifdef _WIN32
#include <future>
#else
#include <sys/types.h>
#endif

namespace auto_pick {

// The platform's part of one run, as thin as the system lets it be: the tool's start, the wait
// that drains its outputs while it feeds its input, its exit status, and the end of everything
// it started. One implementation per platform (tool_process_posix.cpp, tool_process_windows.cpp);
// the run's algorithm around it is tool_run.cpp.

using Clock = std::chrono::steady_clock;

// What a platform starts, assembled once from the command and its limits.
struct ToolStart {
    // The launcher's program and arguments, then the tool's path and its arguments.
    std::vector<std::string> argv;
    // Whether argv starts with a launcher, whose program the system looks up on the tool's PATH;
    // the tool itself is named by its path.
    bool launched = false;
    // NAME=value entries.
    std::vector<std::string> env;
    std::string payload;
    std::size_t capture_limit = kDefaultCaptureLimit;
};

// How much of an output stream one read asks for at first.
inline constexpr std::size_t kReadChunk = std::size_t{64} << 10;

// One output stream's bytes, read straight into the string that holds them, which grows ahead of
// what is filled.
class Capture {
  public:
    Capture(std::size_t limit, const char* stream) noexcept : limit_(limit), stream_(stream) {}

    // The room for the next read, after what is filled: grown first when there is none, up to
    // one byte past the limit, so that a stream that goes past it shows.
    [[nodiscard]] std::span<char> room() {
        if (filled_ == bytes_.size()) {
            const std::size_t most = std::min(limit_, SIZE_MAX - 1) + 1;
            bytes_.resize(std::min(std::max(bytes_.size() * 2, kReadChunk), most));
        }
        return {bytes_.data() + filled_, bytes_.size() - filled_};
    }
    // Counts `n` bytes read into room(); fails the run once they go past the limit.
    void filled(std::size_t n) {
        filled_ += n;
        if (filled_ > limit_) throw RunError{RunError::Kind::past_capture_limit, stream_, {}, {}};
    }
    // "standard output" or "standard error".
    [[nodiscard]] const char* stream() const noexcept { return stream_; }
    [[nodiscard]] std::string take() {
        bytes_.resize(filled_);
        return std::move(bytes_);
    }

  private:
    std::size_t limit_;
    const char* stream_;
    std::string bytes_;
    std::size_t filled_ = 0;
};

// Milliseconds from now until `until`, rounded up, at least 0 and at most `most` (-1: no bound),
// as poll and WaitForSingleObject take them; `most` when there is no `until`.
[[nodiscard]] inline int wait_ms(std::optional<Clock::time_point> until, int most = -1) noexcept {
    if (!until) return most;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, most < 0 ? INT_MAX : most));
}

#ifdef _WIN32
using PipeEnd = Handle;
#else
using PipeEnd = Fd;
#endif

// A pipe whose ends no child inherits: the tool's end is handed to it at its start.
struct Pipe {
    PipeEnd read;
    PipeEnd write;
};

// Fails the run when the system cannot make one.
[[nodiscard]] Pipe make_pipe();

// The tool of one run.
class ToolProcess {
  public:
    // Starts the tool, with the payload to feed and its outputs to capture; throws a RunError
    // when it cannot start.
    explicit ToolProcess(ToolStart start);
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;
    // Ends everything the tool started.
    ~ToolProcess();

    // Drains the outputs while it feeds the input, until something happens, `until` comes (when
    // given), or a short while has passed, so that the caller can look at interrupts and the
    // clock; true once the tool has exited and both outputs are at their end. Throws a RunError
    // when an output goes past the capture limit or cannot be read.
    [[nodiscard]] bool wait(std::optional<Clock::time_point> until);

    // As ToolRun's.
    [[nodiscard]] std::string stopped_by();
    [[nodiscard]] std::optional<std::string> exit_description();

    // Ends the tool and everything it started at once: the tool's exit status once it has
    // exited; none when it has not, or what it started did not end within kEndingBound.
    std::optional<ExitStatus> end();
    // The captured outputs, once the run has ended: what the pipes still held is taken without
    // waiting for more.
    void take_outputs(std::string& out, std::string& err);

  private:
    std::string payload_;
    Capture out_;
    Capture err_;
#ifdef _WIN32
    // The tool and everything it starts are in a job of their own: ending the job ends them all,
    // and a job whose last handle closes (this program dying included) kills what is left in it.
    Handle job_;
    Handle process_;
    Handle out_read_;
    Handle err_read_;
    // A writer and one reader per stream, so that a tool filling one pipe while nobody reads the
    // other cannot stall, and the waiting thread stays free to notice an interrupt. Last, so
    // that they finish before what they use goes.
    std::future<void> writer_;
    std::future<void> out_reader_;
    std::future<void> err_reader_;
#else
    void feed();
    void look_for_exit(bool exit_fd_ready);
    // Reaps what has ended, and ends what is left: true once nothing is but the leftovers.
    bool reap_all();

    Fd in_;
    Fd out_read_;
    Fd err_read_;
    std::string_view unsent_;
    // The program's children when the run starts, where orphans come to it: what earlier runs
    // could not end within their bound (frozen, stuck in the kernel). Unreaped, and so pinned,
    // they are killed again but neither waited for nor blamed on this run's tool.
    std::vector<pid_t> leftovers_;
    pid_t pid_ = -1;
    Fd exit_fd_;
    std::optional<int> exit_status_;  // once it has exited: as waitpid gives it, or kStatusHeld
    std::optional<int> reaped_status_;
    bool ended_ = false;
    std::optional<ExitStatus> ended_status_;  // none when something did not end
#endif
};

#ifndef _WIN32
// What the system lets the program do about the processes its tool leaves: each a system call
// or two, where the system has it. What a run does with them is in tool_process_posix.cpp.

// Whether orphans come to this process: then every child it has is its tools' doing.
[[nodiscard]] bool adopts_orphans() noexcept;

// In the tool between fork and exec: it is killed when its parent, the program, ends. False
// when the parent has ended already.
bool die_with_parent(pid_t parent) noexcept;

// A descriptor that becomes readable once `child` has exited, even while a tracer holds its exit
// status; -1 where the system has none.
[[nodiscard]] int exit_descriptor(pid_t child) noexcept;

// Every child of this process, where orphans come to it; none elsewhere. No scan of /proc when
// one look finds none. Its children are unreaped until it waits for them, so their pids, and the
// groups they lead, name nothing else.
[[nodiscard]] std::vector<pid_t> children();
#endif

}  // namespace auto_pick
