#pragma once

#include <cstddef>
#include <span>
#include <string_view>

// A growable block of captured bytes. Small blocks live on the heap; large ones in a private
// mapping that asks for huge pages (touching fresh memory a page at a time is what capturing
// costs) and grows by remapping, never by copying, so capturing N bytes peaks near N. Where
// the system cannot move a mapping (no mremap), it grows into a fresh one, peaking near 1.5 N;
// without mappings (Windows), it grows on the heap.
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
    [[nodiscard]] void* grow_mapping(std::size_t wanted) noexcept;

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    bool mapped_ = false;
};
