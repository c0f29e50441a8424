#include "console_text.hpp"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <array>
#include <cstdio>

namespace auto_pick {

std::string escaped_controls(std::string_view text, bool terminal) {
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        const auto next = at + 1 < text.size() ? static_cast<unsigned char>(text[at + 1]) : 0;
        std::array<char, 8> escape{};
        if (byte == '\0') {
            shown += "\\0";
        } else if (byte == '\r' && terminal) {
            shown += "\\r";
        } else if ((byte < 0x20 && byte != '\n' && byte != '\t' && byte != '\r') ||
                   (byte == 0x7F && terminal)) {
            (void)std::snprintf(escape.data(), escape.size(), "\\x%02x", byte);
            shown += escape.data();
        } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F && terminal) {
            (void)std::snprintf(escape.data(), escape.size(), "\\u%04x", next);
            shown += escape.data();
            ++at;
        } else {
            shown += static_cast<char>(byte);
        }
    }
    return shown;
}

bool stdout_is_terminal() noexcept {
#ifdef _WIN32
    return _isatty(_fileno(stdout)) != 0;
#else
    return isatty(STDOUT_FILENO) == 1;
#endif
}

}  // namespace auto_pick
