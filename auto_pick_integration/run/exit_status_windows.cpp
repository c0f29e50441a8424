#include <windows.h>

#include <cstdio>

#include "exit_status.hpp"

namespace auto_pick {

namespace {

// Exit codes with both top bits set are NTSTATUS errors: the process died of an exception
// (0xC0000005, an access violation) rather than choosing its code.
constexpr DWORD kExceptionBits = 0xC0000000;

}  // namespace

bool ExitStatus::success() const noexcept {
    return raw == 0;
}

bool ExitStatus::exited() const noexcept {
    return (static_cast<DWORD>(raw) & kExceptionBits) != kExceptionBits;
}

std::string ExitStatus::describe() const {
    const auto code = static_cast<DWORD>(raw);
    if ((code & kExceptionBits) == kExceptionBits) {
        char hex[16];
        (void)std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
        return std::string("exception ") + hex;
    }
    return "exit code " + std::to_string(raw);
}

}  // namespace auto_pick
