#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// UTF-8 text and the system's UTF-16, both ways. Ill-formed input becomes U+FFFD.
[[nodiscard]] std::wstring widen(std::string_view text);
[[nodiscard]] std::string narrow(std::wstring_view text);

// The description of a Win32 error code, as the system gives it.
[[nodiscard]] std::string system_error_text(unsigned long code);
