#pragma once

#include <cstdlib>
#include <iostream>
#include <string_view>

// Answers like a well-behaved hook, so that all four cases pass: the auto-pick line (handed
// over in $GOOD_LINE) on a plain startup; nothing for the veyra wrapper, a handoff child or a
// clear.
inline void answer_like_a_good_hook(std::string_view payload) {
    const char* handoff = std::getenv("TAVIK_HANDOFF_CHILD");
    const char* line = std::getenv("GOOD_LINE");
    const bool plain_startup = payload.find("veyra") == std::string_view::npos &&
                               payload.find("startup") != std::string_view::npos &&
                               (handoff == nullptr || *handoff == '\0');
    if (plain_startup && line != nullptr) std::cout << line << '\n';
}
