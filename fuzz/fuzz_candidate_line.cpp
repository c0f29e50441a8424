// Candidate-line selection against a plain reference: split at line feeds, drop one carriage
// return before each line feed, keep a non-empty tail, take the first line with both markers.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "tool_command.hpp"

using namespace auto_pick;

namespace {

std::optional<std::string_view> reference(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n') continue;
        std::size_t end = i;
        if (end > start && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(start, end - start));
        start = i + 1;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    for (const std::string_view line : lines) {
        if (line.find("hookSpecificOutput") != std::string_view::npos &&
            line.find("zqt-live-auto-pick") != std::string_view::npos) {
            return line;
        }
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto got = first_auto_pick_candidate(text);
    const auto want = reference(text);
    if (got.has_value() != want.has_value()) std::abort();
    // The same line, at the same place: the selection must borrow from the input.
    if (got && (got->data() != want->data() || got->size() != want->size())) std::abort();
    return 0;
}
