#include "utf8.hpp"

#include <cstdint>
#include <cstring>

namespace utf8 {
namespace {

// Classifies the sequence starting at `p` (which must not be ASCII): a positive result is the
// length of a well-formed sequence; a negative one is minus the length of the maximal
// ill-formed subpart, which is at least one byte and never includes the byte that broke it.
int classify(const unsigned char* p, const unsigned char* end) noexcept {
    const unsigned lead = p[0];
    int trailing = 0;
    unsigned lo = 0x80;
    unsigned hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        trailing = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        trailing = 2;
        if (lead == 0xE0) lo = 0xA0;  // overlong
        if (lead == 0xED) hi = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        trailing = 3;
        if (lead == 0xF0) lo = 0x90;  // overlong
        if (lead == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    } else {
        return -1;  // a byte that can never begin a character
    }
    if (end - p < 2 || p[1] < lo || p[1] > hi) return -1;
    for (int i = 2; i <= trailing; ++i) {
        if (end - p <= i || p[i] < 0x80 || p[i] > 0xBF) return -i;
    }
    return trailing + 1;
}

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Skips ASCII a word at a time: the common case for hook output is pure ASCII.
const unsigned char* skip_ascii(const unsigned char* p, const unsigned char* end) noexcept {
    while (end - p >= 16) {
        std::uint64_t a;
        std::uint64_t b;
        std::memcpy(&a, p, 8);
        std::memcpy(&b, p + 8, 8);
        if (((a | b) & kHighBits) != 0) break;
        p += 16;
    }
    while (p != end && *p < 0x80) ++p;
    return p;
}

}  // namespace

bool is_valid(std::string_view bytes) noexcept {
    return valid_prefix_length(bytes) == bytes.size();
}

std::size_t valid_prefix_length(std::string_view bytes) noexcept {
    const auto* const begin = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = begin + bytes.size();
    const unsigned char* p = begin;
    while (true) {
        p = skip_ascii(p, end);
        if (p == end) break;
        const int n = classify(p, end);
        if (n < 0) break;
        p += n;
    }
    return static_cast<std::size_t>(p - begin);
}

void append_repaired(std::string& out, std::string_view bytes) {
    while (true) {
        const std::size_t good = valid_prefix_length(bytes);
        out.append(bytes.data(), good);
        bytes.remove_prefix(good);
        if (bytes.empty()) return;
        const int n = classify(reinterpret_cast<const unsigned char*>(bytes.data()),
                               reinterpret_cast<const unsigned char*>(bytes.data() + bytes.size()));
        out.append(kReplacement);
        bytes.remove_prefix(static_cast<std::size_t>(-n));
    }
}

}  // namespace utf8
