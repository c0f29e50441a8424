#include <windows.h>

#include <string>

#include "running_program.hpp"

namespace auto_pick {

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
