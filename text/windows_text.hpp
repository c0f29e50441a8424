#pragma once

#include <optional>
#include <string>
#include <string_view>

// UTF-8 text and the system's UTF-16, both ways, for the Windows files of the program and the
// stand-in.

// UTF-16 as UTF-8. A lone surrogate, which Windows allows in names and values, is written as
// its own three bytes (as WTF-8 does): never valid UTF-8, so text shows it repaired, yet
// widen() gives back the very name.
[[nodiscard]] std::string narrow(std::wstring_view wide);

// UTF-8 (with the lone surrogates narrow() writes) as UTF-16; a byte that starts no character
// becomes U+FFFD, so any text gives some name and none throws.
[[nodiscard]] std::wstring widen(std::string_view text);

// The system's text for an error code, as UTF-8 and without the final period and line end.
[[nodiscard]] std::string system_message(unsigned long code);

// A variable of the process's environment as the system holds it (what a child inherits), as
// UTF-8; nullopt when it is not set. Told apart from an empty value.
[[nodiscard]] std::optional<std::string> system_environment_variable(const char* name);
