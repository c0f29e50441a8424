// What the Linux /proc readers share.
#pragma once

#include <cstring>

// Whether a /proc entry names a process: its name is a number.
inline bool is_process_entry(const char* name) noexcept {
    return *name != '\0' && std::strspn(name, "0123456789") == std::strlen(name);
}
