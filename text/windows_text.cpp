/*
 * Converts between UTF-8 and the UTF-16 that Windows wide calls use, and wraps two system queries
 * so that callers see only UTF-8. narrow() and widen() are a pair and work in one pass each,
 * without failing on malformed input. The queries build on them: an error message comes out
 * through narrow(), while an environment lookup sends its name through widen() and its value back
 * through narrow(). Nothing is shared between calls except the thread's last-error value, which
 * the environment lookup resets and reads.
 */
#include "windows_text.hpp"

#include <windows.h>

#include <cstdint>
#include <iterator>

std::string narrow(std::wstring_view wide) {
    std::string out;
    out.reserve(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        std::uint32_t c = static_cast<std::uint16_t>(wide[i]);
        // A high surrogate joins the next unit only if that is a low one: D83D DE00 gives 0x10000
        // + (0x3D << 10) + 0x200 = 0x1F600. Otherwise the next unit is not consumed and gets its
        // own turn.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size()) {
            const std::uint32_t low = static_cast<std::uint16_t>(wide[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::wstring widen(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    std::size_t i = 0;
    const auto continuation = [&](std::size_t at) {
        return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
    };
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // These defaults stand when no branch below accepts the bytes: one U+FFFD, then decoding
        // resumes at the very next byte. A truncated E2 82 at the end thus yields two
        // replacements.
        std::uint32_t c = 0xFFFD;
        std::size_t length = 1;
        if (lead < 0x80) {
            c = lead;
        } else if (lead >= 0xC2 && lead < 0xE0 && continuation(i + 1)) {
            // Leads C0 and C1 are excluded above because they could only encode values below 0x80.
            c = ((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
            length = 2;
        } else if (lead >= 0xE0 && lead < 0xF0 && continuation(i + 1) && continuation(i + 2)) {
            c = ((lead & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
                (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
            length = 3;
            // Surrogate values pass this check on purpose: ED A0 80 decodes to D800, which the
            // round trip with narrow() relies on.
            if (c < 0x800) {  // overlong
                c = 0xFFFD;
                length = 1;
            }
        } else if (lead >= 0xF0 && lead < 0xF5 && continuation(i + 1) && continuation(i + 2) &&
                   continuation(i + 3)) {
            c = ((lead & 0x07u) << 18) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 12) |
                ((static_cast<unsigned char>(text[i + 2]) & 0x3Fu) << 6) |
                (static_cast<unsigned char>(text[i + 3]) & 0x3Fu);
            length = 4;
            if (c < 0x10000 || c > 0x10FFFF) {  // overlong, or beyond Unicode
                c = 0xFFFD;
                length = 1;
            }
        }
        // The reverse of the pairing in narrow(): 0x1F600 less 0x10000 is 0xF600, giving D83D and
        // DE00.
        if (c >= 0x10000) {
            out += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<wchar_t>(c);
        }
        i += length;
    }
    return out;
}

std::string system_message(unsigned long code) {
    wchar_t buffer[512];
    // No insert arguments are passed, so placeholders such as %1 must be left unexpanded. On
    // failure the length is 0, which leads to the numeric fallback below.
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                       buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
    std::wstring_view text(buffer, length);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                             text.back() == L'.')) {
        text.remove_suffix(1);
    }
    if (text.empty()) return "error " + std::to_string(code);
    return narrow(text);
}

std::optional<std::string> system_environment_variable(const char* name) {
    const std::wstring wide_name = widen(name);
    std::wstring value(256, L'\0');
    while (true) {
        // A zero length can mean unset or empty, so a stale error from an earlier call must not be
        // read as "not found".
        SetLastError(ERROR_SUCCESS);
        const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                     static_cast<DWORD>(value.size()));
        if (length == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();  // set, and empty
        }
        // On success the length excludes the terminator, so it is below the buffer size. A
        // 300-unit value first returns 301, then 300 on the retry; looping also covers a value
        // that grows between calls.
        if (length < value.size()) {
            value.resize(length);
            return narrow(value);
        }
        value.resize(length);  // the size needed, terminator included
    }
}
