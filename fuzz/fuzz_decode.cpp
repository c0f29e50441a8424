// Decoding against a reference built straight from the Unicode table of well-formed byte
// sequences: every maximal ill-formed subpart must become exactly one U+FFFD, valid input must
// come back unchanged, and the output must always be valid UTF-8.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "utf8.hpp"

namespace {

struct Range {
    unsigned char lo;
    unsigned char hi;
};

struct WellFormed {
    std::size_t length;
    std::array<Range, 4> bytes;
};

// The Unicode Standard, table "Well-Formed UTF-8 Byte Sequences".
constexpr std::array<WellFormed, 9> kTable = {{
    {1, {{{0x00, 0x7F}}}},
    {2, {{{0xC2, 0xDF}, {0x80, 0xBF}}}},
    {3, {{{0xE0, 0xE0}, {0xA0, 0xBF}, {0x80, 0xBF}}}},
    {3, {{{0xE1, 0xEC}, {0x80, 0xBF}, {0x80, 0xBF}}}},
    {3, {{{0xED, 0xED}, {0x80, 0x9F}, {0x80, 0xBF}}}},
    {3, {{{0xEE, 0xEF}, {0x80, 0xBF}, {0x80, 0xBF}}}},
    {4, {{{0xF0, 0xF0}, {0x90, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}}},
    {4, {{{0xF1, 0xF3}, {0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}}},
    {4, {{{0xF4, 0xF4}, {0x80, 0x8F}, {0x80, 0xBF}, {0x80, 0xBF}}}},
}};

std::string reference_decode(std::string_view in) {
    std::string out;
    std::size_t i = 0;
    while (i < in.size()) {
        std::size_t longest_prefix = 0;
        std::size_t whole = 0;
        for (const WellFormed& row : kTable) {
            std::size_t k = 0;
            while (k < row.length && i + k < in.size() &&
                   static_cast<unsigned char>(in[i + k]) >= row.bytes[k].lo &&
                   static_cast<unsigned char>(in[i + k]) <= row.bytes[k].hi) {
                ++k;
            }
            if (k == row.length) whole = k;
            if (k > longest_prefix) longest_prefix = k;
        }
        if (whole != 0) {
            out.append(in.substr(i, whole));
            i += whole;
        } else {
            // The maximal subpart: the longest start of some well-formed sequence, at least 1.
            out.append("\xEF\xBF\xBD");
            i += longest_prefix == 0 ? 1 : longest_prefix;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string decoded;
    utf8::append_repaired(decoded, input);
    const std::string expected = reference_decode(input);
    if (decoded != expected) std::abort();
    if (!utf8::is_valid(decoded)) std::abort();
    if (utf8::is_valid(input) != (expected == input)) std::abort();
    return 0;
}
