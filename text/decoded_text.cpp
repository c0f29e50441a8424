/*
 * Validates first, then either lends out the caller's bytes or fills an owned string with the
 * repaired text, never both.
 */
#include "decoded_text.hpp"

#include "utf8.hpp"

DecodedText decode(std::string_view bytes) {
    DecodedText decoded;
    if (utf8::is_valid(bytes)) {
        decoded.borrowed_ = bytes;
        return decoded;
    }
    std::string& repaired = decoded.repaired_.emplace();
    repaired.reserve(bytes.size() + utf8::kReplacement.size());
    utf8::append_repaired(repaired, bytes);
    return decoded;
}
