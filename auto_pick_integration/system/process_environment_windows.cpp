#include <windows.h>

#include <cstdlib>

#include "process_environment.hpp"
#include "windows_text.hpp"

namespace auto_pick {

// Written through _wputenv_s, which updates the C runtime's copy and the system's together;
// read from the system's, which is what a child process inherits.

std::optional<std::string> environment_variable(const char* name) {
    return system_environment_variable(name);
}

std::error_code set_environment_variable(const char* name,
                                         const std::optional<std::string>& value) {
    const std::wstring wide_name = widen(name);
    // The C runtime spells removal as an empty value.
    const errno_t rc = _wputenv_s(wide_name.c_str(), value ? widen(*value).c_str() : L"");
    if (rc != 0) return {rc, std::generic_category()};
    // An empty value the system can hold (and a child inherits), though the C runtime cannot.
    if (value && value->empty() && !SetEnvironmentVariableW(wide_name.c_str(), L"")) {
        return {static_cast<int>(GetLastError()), std::system_category()};
    }
    return {};
}

std::vector<std::string> environment_entries() {
    std::vector<std::string> entries;
    wchar_t* const block = GetEnvironmentStringsW();
    if (block == nullptr) return entries;
    for (const wchar_t* entry = block; *entry != L'\0';) {
        const std::wstring_view text(entry);
        entries.push_back(narrow(text));
        entry += text.size() + 1;
    }
    FreeEnvironmentStringsW(block);
    return entries;
}

bool same_variable_name(std::string_view a, std::string_view b) {
    const std::wstring wa = widen(a);
    const std::wstring wb = widen(b);
    return CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(),
                                static_cast<int>(wb.size()), TRUE) == CSTR_EQUAL;
}

std::filesystem::path running_program() {
    std::wstring path(MAX_PATH, L'\0');
    while (true) {
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);  // cut short: ask again with more room
    }
}

}  // namespace auto_pick
