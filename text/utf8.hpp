#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utf8 {

// The UTF-8 encoding of U+FFFD, which stands in for each maximal ill-formed subpart.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the longest prefix of `bytes` that is well-formed UTF-8.
std::size_t valid_prefix_length(std::string_view bytes) noexcept;

// Whether all of `bytes` is well-formed UTF-8.
bool is_valid(std::string_view bytes) noexcept;

// Appends `bytes` to `out` with every maximal ill-formed subpart (the Unicode Standard's
// substitution practice) replaced by one U+FFFD; well-formed input is appended unchanged.
void append_repaired(std::string& out, std::string_view bytes);

}  // namespace utf8
