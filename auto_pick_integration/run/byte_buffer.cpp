#include "byte_buffer.hpp"

#include "platform_features.hpp"
#if AUTO_PICK_HAVE_MMAP
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        mapped_ = std::exchange(other.mapped_, false);
    }
    return *this;
}

ByteBuffer::~ByteBuffer() {
    release();
}

void ByteBuffer::release() noexcept {
#if AUTO_PICK_HAVE_MMAP
    if (mapped_) {
        munmap(data_, capacity_);
        return;
    }
#endif
    std::free(data_);
}

#if AUTO_PICK_HAVE_MMAP
namespace {
// Below this a heap block is cheaper; above it whole huge pages pay off.
constexpr std::size_t kMappedFrom = std::size_t{1} << 20;
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}  // namespace

// A mapping of `wanted` bytes holding what the buffer holds: the same one moved by the kernel
// where it can (mremap), else a fresh one the bytes are copied to. Copying doubles each time
// the buffer doubles, so it costs no more in all than the bytes captured.
void* ByteBuffer::grow_mapping(std::size_t wanted) noexcept {
#if AUTO_PICK_HAVE_MREMAP
    if (mapped_) return mremap(data_, capacity_, wanted, MREMAP_MAYMOVE);
#endif
    void* fresh = mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
#if !AUTO_PICK_HAVE_MREMAP
    if (mapped_ && fresh != MAP_FAILED) {
        if (size_ != 0) std::memcpy(fresh, data_, size_);
        munmap(data_, capacity_);
    }
#endif
    return fresh;
}
#else
namespace {
// Without mappings (Windows) every size lives on the heap.
constexpr std::size_t kMappedFrom = SIZE_MAX;
}  // namespace
#endif

std::span<char> ByteBuffer::prepare(std::size_t at_least) {
    if (capacity_ - size_ >= at_least) return {data_ + size_, capacity_ - size_};
    std::size_t wanted = std::max({capacity_ * 2, size_ + at_least, std::size_t{4096}});
    if (wanted < kMappedFrom) {
        void* grown = std::realloc(data_, wanted);
        if (grown == nullptr) throw std::bad_alloc();
        data_ = static_cast<char*>(grown);
    } else {
#if AUTO_PICK_HAVE_MMAP
        wanted = (wanted + kHugePage - 1) / kHugePage * kHugePage;
        void* grown = grow_mapping(wanted);
        if (grown == MAP_FAILED) throw std::bad_alloc();
#if AUTO_PICK_HAVE_MADV_HUGEPAGE
        madvise(grown, wanted, MADV_HUGEPAGE);  // a hint: without huge pages it still works
#endif
        if (!mapped_) {
            if (size_ != 0) std::memcpy(grown, data_, size_);  // once, under kMappedFrom
            std::free(data_);
            mapped_ = true;
        }
        data_ = static_cast<char*>(grown);
#endif
    }
    capacity_ = wanted;
    return {data_ + size_, capacity_ - size_};
}
