// Compiled with AVX2 enabled; called only after the processor has been checked for it.

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "utf8_avx2.hpp"

namespace utf8::detail {

// Validation 32 bytes at a time after Keiser and Lemire, "Validating UTF-8 in less than one
// instruction per byte" (2021): three nibble lookups classify each pair of adjacent bytes into
// error kinds, and a separate check demands continuation bytes two and three places after
// three- and four-byte leads.
namespace {

constexpr std::uint8_t kTooShort = 1 << 0;      // lead followed by a non-continuation
constexpr std::uint8_t kTooLong = 1 << 1;       // ASCII followed by a continuation
constexpr std::uint8_t kOverlong3 = 1 << 2;     // E0 80..9F
constexpr std::uint8_t kTooLarge = 1 << 3;      // F4 90..BF, F5..FF
constexpr std::uint8_t kSurrogate = 1 << 4;     // ED A0..BF
constexpr std::uint8_t kOverlong2 = 1 << 5;     // C0, C1
constexpr std::uint8_t kTooLarge1000 = 1 << 6;  // F5..FF 80..8F
constexpr std::uint8_t kOverlong4 = 1 << 6;     // F0 80..8F
constexpr std::uint8_t kTwoConts = 1 << 7;      // continuation followed by continuation
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

inline __m256i table(std::uint8_t a0, std::uint8_t a1, std::uint8_t a2, std::uint8_t a3,
                     std::uint8_t a4, std::uint8_t a5, std::uint8_t a6, std::uint8_t a7,
                     std::uint8_t a8, std::uint8_t a9, std::uint8_t a10, std::uint8_t a11,
                     std::uint8_t a12, std::uint8_t a13, std::uint8_t a14, std::uint8_t a15) {
    return _mm256_setr_epi8(static_cast<char>(a0), static_cast<char>(a1), static_cast<char>(a2),
                            static_cast<char>(a3), static_cast<char>(a4), static_cast<char>(a5),
                            static_cast<char>(a6), static_cast<char>(a7), static_cast<char>(a8),
                            static_cast<char>(a9), static_cast<char>(a10), static_cast<char>(a11),
                            static_cast<char>(a12), static_cast<char>(a13), static_cast<char>(a14),
                            static_cast<char>(a15), static_cast<char>(a0), static_cast<char>(a1),
                            static_cast<char>(a2), static_cast<char>(a3), static_cast<char>(a4),
                            static_cast<char>(a5), static_cast<char>(a6), static_cast<char>(a7),
                            static_cast<char>(a8), static_cast<char>(a9), static_cast<char>(a10),
                            static_cast<char>(a11), static_cast<char>(a12), static_cast<char>(a13),
                            static_cast<char>(a14), static_cast<char>(a15));
}

// `input` shifted right by N bytes across the block boundary, with `previous`'s last bytes.
template <int N>
inline __m256i prev(__m256i input, __m256i previous) {
    return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(previous, input, 0x21), 16 - N);
}

inline __m256i high_nibbles(__m256i v) {
    return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
}

struct Checker {
    __m256i error = _mm256_setzero_si256();
    __m256i previous = _mm256_setzero_si256();
    __m256i previous_incomplete = _mm256_setzero_si256();

    void block(__m256i input) {
        if (_mm256_movemask_epi8(input) == 0) {
            // ASCII: fine, unless the block before ended inside a sequence.
            error = _mm256_or_si256(error, previous_incomplete);
            previous_incomplete = _mm256_setzero_si256();
            previous = input;
            return;
        }
        const __m256i prev1 = prev<1>(input, previous);
        const __m256i byte_1_high = _mm256_shuffle_epi8(
            table(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
                  kTwoConts, kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
                  kTooShort | kOverlong3 | kSurrogate,
                  kTooShort | kTooLarge | kTooLarge1000 | kOverlong4),
            high_nibbles(prev1));
        const __m256i byte_1_low = _mm256_shuffle_epi8(
            table(kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry,
                  kCarry, kCarry | kTooLarge, kCarry | kTooLarge | kTooLarge1000,
                  kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
                  kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
                  kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
                  kCarry | kTooLarge | kTooLarge1000,
                  kCarry | kTooLarge | kTooLarge1000 | kSurrogate,
                  kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000),
            _mm256_and_si256(prev1, _mm256_set1_epi8(0x0F)));
        const __m256i byte_2_high = _mm256_shuffle_epi8(
            table(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
                  kTooShort,
                  kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
                  kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
                  kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
                  kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge, kTooShort, kTooShort,
                  kTooShort, kTooShort),
            high_nibbles(input));
        const __m256i special =
            _mm256_and_si256(_mm256_and_si256(byte_1_high, byte_1_low), byte_2_high);

        // A byte two places after an E0..EF lead, or three after an F0..FF lead, must be a
        // continuation: the high bit of these differences says which positions must.
        const __m256i third = _mm256_subs_epu8(prev<2>(input, previous),
                                               _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
        const __m256i fourth = _mm256_subs_epu8(prev<3>(input, previous),
                                                _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
        const __m256i must_continue = _mm256_and_si256(_mm256_or_si256(third, fourth),
                                                       _mm256_set1_epi8(static_cast<char>(0x80)));
        error = _mm256_or_si256(error, _mm256_xor_si256(must_continue, special));

        // A lead in the last three bytes that needs more bytes than the block has left.
        const __m256i max_complete = _mm256_setr_epi8(
            -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
            -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xF0 - 1), static_cast<char>(0xE0 - 1),
            static_cast<char>(0xC0 - 1));
        previous_incomplete = _mm256_subs_epu8(input, max_complete);
        previous = input;
    }
};

}  // namespace

bool is_valid_avx2(const unsigned char* p, std::size_t n) noexcept {
    Checker checker;
    for (; n >= 32; p += 32, n -= 32) {
        checker.block(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    }
    if (n > 0) {
        // The tail, padded with ASCII zeros: a sequence cut short by the end fails as too short.
        alignas(32) unsigned char tail[32] = {};
        std::memcpy(tail, p, n);
        checker.block(_mm256_load_si256(reinterpret_cast<const __m256i*>(tail)));
    }
    const __m256i error = _mm256_or_si256(checker.error, checker.previous_incomplete);
    return _mm256_testz_si256(error, error) != 0;
}

}  // namespace utf8::detail
