#pragma once

#include <optional>
#include <string>
#include <string_view>

// A captured stream as text. Borrows the captured bytes when they are valid UTF-8 (so they
// must outlive it) and owns a repaired copy only when they are not.
class DecodedText {
  public:
    [[nodiscard]] std::string_view text() const noexcept {
        return repaired_ ? std::string_view(*repaired_) : borrowed_;
    }

  private:
    friend DecodedText decode(std::string_view bytes);

    std::string_view borrowed_;
    std::optional<std::string> repaired_;
};

// UTF-8 decoding with one U+FFFD per maximal ill-formed subpart; valid input passes unchanged.
[[nodiscard]] DecodedText decode(std::string_view bytes);
