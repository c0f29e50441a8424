// Large blocks in huge pages. A failure message can be as large as a captured stream, and
// GoogleTest keeps copies of it; on a virtual machine, fresh memory faulted in 4 KiB pages costs
// far more than the copying itself (about 30 µs a page here, a second per 128 MiB). So blocks
// of 8 MiB and more ask the kernel for huge pages, as the capture buffer does. Sanitizer
// runtimes bring their own allocator, which this must not replace.

#include <cstdint>
#include <cstdlib>
#include <new>

#include "platform_features.hpp"
#include "sanitized.hpp"

// Without huge pages to ask for, the system's own operator new serves.
#if !AUTO_PICK_SANITIZED && AUTO_PICK_HAVE_MADV_HUGEPAGE

#include <sys/mman.h>

namespace {

constexpr std::size_t kLarge = std::size_t{8} << 20;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

void ask_for_huge_pages(void* block, std::size_t size) noexcept {
    char* const start = static_cast<char*>(block);
    // The whole huge pages inside the block; a hint, so a refusal changes nothing.
    const std::size_t skip =
        (kHugePage - reinterpret_cast<std::uintptr_t>(start) % kHugePage) % kHugePage;
    if (size <= skip + kHugePage) return;
    const std::size_t length = (size - skip) / kHugePage * kHugePage;
    madvise(start + skip, length, MADV_HUGEPAGE);
}

}  // namespace

void* operator new(std::size_t size) {
    while (true) {
        if (void* block = std::malloc(size == 0 ? 1 : size)) {
            if (size >= kLarge) ask_for_huge_pages(block, size);
            return block;
        }
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

void operator delete(void* block) noexcept {
    std::free(block);
}

void operator delete(void* block, std::size_t /*size*/) noexcept {
    std::free(block);
}

#endif
