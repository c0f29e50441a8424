#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tool_command.hpp"

// A growable block of captured bytes. Small blocks live on the heap; large ones in a private
// mapping that asks for huge pages (touching fresh memory a page at a time is what capturing
// costs) and grows by remapping, never by copying, so capturing N bytes peaks near N.
class ByteBuffer {
  public:
    ByteBuffer() = default;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ByteBuffer(ByteBuffer&& other) noexcept;
    ByteBuffer& operator=(ByteBuffer&& other) noexcept;
    ~ByteBuffer();

    [[nodiscard]] std::string_view view() const noexcept { return {data_, size_}; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }

    // Room for at least `at_least` more bytes; fill a prefix of it, then commit that length.
    [[nodiscard]] std::span<char> prepare(std::size_t at_least);
    void commit(std::size_t n) noexcept { size_ += n; }

  private:
    void release() noexcept;

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    bool mapped_ = false;
};

struct ExitStatus {
    int wait_status = 0;  // as waitpid reports it

    [[nodiscard]] bool success() const noexcept;
    // "exit code N", or "killed by signal N (SIGNAME)".
    [[nodiscard]] std::string describe() const;
};

struct RunResult {
    ExitStatus status;
    ByteBuffer out;
    ByteBuffer err;
};

// Names the variable holding a launcher (program and leading arguments, separated by single
// spaces) that the tool is started through, for builds whose target cannot run directly.
inline constexpr const char* kRunnerVariable = "TAVIK_RUNNER";

// Program and arguments of the launcher in `value`; empty when there is none.
[[nodiscard]] std::vector<std::string> launcher_prefix(const char* value);

// Starts the tool, feeds it the payload while draining both outputs, and waits for it to exit.
// Fails the case with "failed to run tavik plugin-session-start: <error>" when the tool cannot
// be started, an output cannot be read, or its exit cannot be waited for. A tool that does not
// read its input, or exits non-zero, is not a failure here.
[[nodiscard]] RunResult run(ToolCommand command);
