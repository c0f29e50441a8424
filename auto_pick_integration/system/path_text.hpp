#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace auto_pick {

// A path as UTF-8 text, and back: the path's own bytes on POSIX, converted from and to the
// system's UTF-16 on Windows (where path::string() would use the ANSI code page).
[[nodiscard]] inline std::string path_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

[[nodiscard]] inline std::filesystem::path text_path(std::string_view text) {
    return {std::u8string(text.begin(), text.end())};
}

}  // namespace auto_pick
