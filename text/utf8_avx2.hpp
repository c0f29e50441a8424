#pragma once

#include <cstddef>

// Built, and UTF8_HAVE_AVX2_PATH defined, only where the compiler targets x86-64.
#ifdef UTF8_HAVE_AVX2_PATH

namespace utf8::detail {

// Whether p[0..n) is well-formed UTF-8. Only for processors with AVX2.
bool is_valid_avx2(const unsigned char* p, std::size_t n) noexcept;

}  // namespace utf8::detail
#endif
