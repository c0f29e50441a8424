#pragma once

namespace auto_pick {

// Whether this build runs under a sanitizer runtime (address, thread or memory), as GCC and
// Clang each say it. Such a runtime brings its own allocator, writes files of its own before
// main, and reserves more address space than a tight limit leaves.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define AUTO_PICK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define AUTO_PICK_SANITIZED 1
#endif
#endif
#ifndef AUTO_PICK_SANITIZED
#define AUTO_PICK_SANITIZED 0
#endif

inline constexpr bool kSanitized = AUTO_PICK_SANITIZED != 0;

}  // namespace auto_pick
