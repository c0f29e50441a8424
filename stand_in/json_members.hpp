#pragma once

#include <cstddef>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string_view>

// The hook reads a few top-level members of a JSON object (the payload, a record's info.json)
// and nothing else. Building the whole document would cost tens of bytes of memory for every
// byte of text, and more for deep nesting; walking the text instead keeps memory within a small
// multiple of it, whatever it holds.

// Far deeper than any payload or record; deeper text is refused rather than walked.
inline constexpr std::size_t kMaxJsonDepth = 512;

enum class JsonRead { object, not_json, not_object, too_deep };

struct JsonMembers {
    JsonRead read = JsonRead::not_json;
    // When `read` is `object`: those wanted members it has, the last of a repeated name winning
    // as in a full parse. A string, number, boolean or null is kept whole; an object or an
    // array is kept empty, for its type.
    nlohmann::json members = nlohmann::json::object();
};

// Whether `text` is one JSON object nested at most kMaxJsonDepth deep (the object itself is
// one level), and its members named in `wanted`.
[[nodiscard]] JsonMembers read_members(std::string_view text,
                                       std::initializer_list<std::string_view> wanted);
