#pragma once

#include <cstddef>

#if defined(__x86_64__) && defined(__GNUC__)
#define UTF8_HAVE_AVX2_PATH 1

namespace utf8::detail {

// Whether p[0..n) is well-formed UTF-8. Only for processors with AVX2.
bool is_valid_avx2(const unsigned char* p, std::size_t n) noexcept;

}  // namespace utf8::detail
#endif
