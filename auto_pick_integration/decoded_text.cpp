/*
 * Valid UTF-8 comes back as a view of the caller's bytes, which must outlive it; other input is
 * copied and repaired from its first bad byte on.
 */
#include "decoded_text.hpp"

#include "utf8.hpp"

DecodedText decode(std::string_view bytes) {
    DecodedText decoded;
    const std::size_t good = utf8::valid_prefix_length(bytes);
    if (good == bytes.size()) {
        decoded.borrowed_ = bytes;
        return decoded;
    }
    std::string& repaired = decoded.repaired_.emplace();
    repaired.reserve(bytes.size() + utf8::kReplacement.size());
    repaired.append(bytes.data(), good);
    utf8::append_repaired(repaired, bytes.substr(good));
    return decoded;
}
