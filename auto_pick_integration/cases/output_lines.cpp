#include "output_lines.hpp"

namespace auto_pick {

std::optional<std::string_view> first_auto_pick_candidate(std::string_view text) {
    while (!text.empty()) {
        const std::size_t feed = text.find('\n');
        std::string_view line = text.substr(0, feed);
        if (feed == std::string_view::npos) {
            text = {};
        } else {
            text.remove_prefix(feed + 1);
            // "a\r\n" gives "a", while a last "a\r" with no line feed keeps its carriage return.
            if (line.ends_with('\r')) line.remove_suffix(1);
        }
        if (line.find("hookSpecificOutput") != std::string_view::npos &&
            line.find("zqt-live-auto-pick") != std::string_view::npos) {
            return line;
        }
    }
    return std::nullopt;
}

}  // namespace auto_pick
