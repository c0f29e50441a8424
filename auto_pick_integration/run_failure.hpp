#pragma once

#include <cstddef>
#include <string>

#include "byte_buffer.hpp"

// How a run of the tool fails its case, the same on every platform.

// How much of an output stream one read asks for.
inline constexpr std::size_t kReadChunk = std::size_t{64} << 10;

// "failed to run tavik plugin-session-start: <what>: <error>".
[[noreturn]] void run_failed(const std::string& what, const std::string& error);

// Fails the run for want of memory to keep more of `stream`, naming it and how much of it was
// captured. The captured bytes are given back first: the message needs a little memory too.
[[noreturn]] void capture_out_of_memory(ByteBuffer& captured, const char* stream);

// Reports the case as interrupted by `sig`, with what the tool had printed until then.
[[noreturn]] void interrupted(int sig, const ByteBuffer& out, const ByteBuffer& err);
