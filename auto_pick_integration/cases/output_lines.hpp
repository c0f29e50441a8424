#pragma once

#include <optional>
#include <string_view>

namespace auto_pick {

// The first line of `text` that contains both `hookSpecificOutput` and `zqt-live-auto-pick`.
// Lines end at a line feed, which is not part of the line, nor is a carriage return right
// before it; text after the last line feed is a final line when not empty.
[[nodiscard]] std::optional<std::string_view> first_auto_pick_candidate(std::string_view text);

}  // namespace auto_pick
