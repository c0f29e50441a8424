#include "json_members.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace {

using Json = nlohmann::json;

// Follows the parser's events, keeping only the wanted members of the outermost object and
// counting depth; stops the parse at the first level too many.
class MemberReader final : public Json::json_sax_t {
  public:
    explicit MemberReader(std::initializer_list<std::string_view> wanted) : wanted_(wanted) {}

    [[nodiscard]] bool too_deep() const noexcept { return too_deep_; }
    [[nodiscard]] bool top_is_object() const noexcept { return top_is_object_; }
    [[nodiscard]] Json take_members() { return std::move(members_); }

    bool null() override { return value(nullptr); }
    bool boolean(bool val) override { return value(val); }
    bool number_integer(number_integer_t val) override { return value(val); }
    bool number_unsigned(number_unsigned_t val) override { return value(val); }
    bool number_float(number_float_t val, const string_t& /*text*/) override { return value(val); }
    bool string(string_t& val) override { return value(val); }
    // JSON text holds no binary values; only the binary formats report them.
    bool binary(binary_t& /*val*/) override { return false; }

    bool start_object(std::size_t /*elements*/) override { return open(Json::object()); }
    bool start_array(std::size_t /*elements*/) override { return open(Json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& val) override {
        if (depth_ == 1) {
            const bool wanted = std::find(wanted_.begin(), wanted_.end(), val) != wanted_.end();
            key_ = wanted ? std::optional<std::string>(val) : std::nullopt;
        }
        return true;
    }

    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                     const Json::exception& /*error*/) override {
        return false;
    }

  private:
    // A value at the current depth: the outermost one, a member of the outermost object (after
    // its key), or something deeper.
    template <typename T>
    bool value(T&& val) {
        if (depth_ == 1 && key_) members_[*key_] = std::forward<T>(val);
        return true;
    }

    bool open(Json&& empty) {
        if (depth_ == 0) top_is_object_ = empty.is_object();
        value(std::move(empty));
        if (++depth_ > kMaxJsonDepth) {
            too_deep_ = true;
            return false;
        }
        return true;
    }

    bool close() {
        --depth_;
        return true;
    }

    std::initializer_list<std::string_view> wanted_;
    std::size_t depth_ = 0;
    // The wanted member whose value comes next, in the outermost object.
    std::optional<std::string> key_;
    bool top_is_object_ = false;
    bool too_deep_ = false;
    Json members_ = Json::object();
};

// `text` with each tab, line feed and carriage return between tokens made a space: the same
// JSON, read the same way. The parser keeps what it read since its last string, number or
// literal for an error message, and writes every control character there as eight bytes.
std::string blank_whitespace(std::string_view text) {
    std::string blanked(text);
    bool in_string = false;
    bool escaped = false;
    for (char& c : blanked) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '\t' || c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return blanked;
}

}  // namespace

JsonMembers read_members(std::string_view text, std::initializer_list<std::string_view> wanted) {
    MemberReader reader(wanted);
    if (!Json::sax_parse(blank_whitespace(text), &reader)) {
        return {reader.too_deep() ? JsonRead::too_deep : JsonRead::not_json, Json::object()};
    }
    if (!reader.top_is_object()) return {JsonRead::not_object, Json::object()};
    return {JsonRead::object, reader.take_members()};
}
