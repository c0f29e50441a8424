/*
 * Parses mountinfo text into entries. Lines are cut at " - " and each half is split at spaces;
 * octal escapes are undone only after that, so an escaped space cannot split a path.
 */
#include "mount_table.hpp"

std::vector<std::string_view> split_fields(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (true) {
        const std::size_t at = text.find(separator);
        // Without a further separator `at` is npos and substr takes the rest. Empty parts are
        // kept: "a,,b" gives "a", "" and "b".
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> lines = split_fields(text, '\n');
    // A final line feed leaves one empty part, which is dropped; blank lines elsewhere stay.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

namespace {

std::string unescape_octal(std::string_view text) {
    std::string plain;
    const auto octal = [&](std::size_t at) { return text[at] >= '0' && text[at] <= '7'; };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && octal(i + 1) && octal(i + 2) &&
            octal(i + 3)) {
            // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space. A backslash without three octal
            // digits after it is copied as it is.
            plain += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                       (text[i + 3] - '0'));
            i += 3;
        } else {
            plain += text[i];
        }
    }
    return plain;
}

}  // namespace

std::vector<MountEntry> mount_table(std::string_view mountinfo) {
    std::vector<MountEntry> entries;
    for (const std::string_view line : text_lines(mountinfo)) {
        // id parent major:minor root mount-point options [optional...] - type source super-options
        const std::size_t dash = line.find(" - ");
        if (dash == std::string_view::npos) continue;
        const std::vector<std::string_view> before = split_fields(line.substr(0, dash), ' ');
        const std::vector<std::string_view> after = split_fields(line.substr(dash + 3), ' ');
        // Keeps the indexes used below, up to 4 and 2, in range.
        if (before.size() < 5 || after.size() < 3) continue;
        entries.push_back({unescape_octal(before[3]), unescape_octal(before[4]),
                           std::string(after[0]), std::string(after[2])});
    }
    return entries;
}
