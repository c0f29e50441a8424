#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace auto_pick {

// A scratch home's name, the same on every platform: this prefix, then random bytes from the
// system's source as lower-case hex digits. The sweep of abandoned homes takes only names of
// this form, each of which its creator holds locked while its case runs.
inline constexpr std::string_view kHomePrefix = "auto_pick_integration-locked-";
inline constexpr std::size_t kHomeRandomBytes = 16;

// The name for `random`, the bytes drawn from the system's source.
[[nodiscard]] inline std::string home_name(
    const std::array<unsigned char, kHomeRandomBytes>& random) {
    constexpr std::string_view kHex = "0123456789abcdef";
    std::string name(kHomePrefix);
    for (const unsigned char b : random) {
        name += kHex[b >> 4];
        name += kHex[b & 0xF];
    }
    return name;
}

}  // namespace auto_pick
