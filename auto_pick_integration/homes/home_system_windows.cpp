#include <windows.h>
// After windows.h, which they build on.
#include <bcrypt.h>
#include <sddl.h>

#include <string>
#include <string_view>
#include <vector>

#include "home_system.hpp"
#include "windows_text.hpp"

namespace auto_pick {

namespace {

namespace fs = std::filesystem;

// The access list of a home that no other user may read or plant files in, as SDDL: protected
// (nothing inherited from the temporary-files directory), with full access for the running
// user, passed on to everything created inside. Empty, with `error` set, when the user cannot be
// told.
std::wstring owner_only(DWORD& error) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        error = GetLastError();
        return {};
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    wchar_t* sid = nullptr;
    const bool got =
        GetTokenInformation(token, TokenUser, user.data(), size, &size) != 0 &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid) != 0;
    error = GetLastError();
    CloseHandle(token);
    if (!got) return {};
    std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")";
    LocalFree(sid);
    return sddl;
}

// The path in the form that lifts the 260-character limit, for trees of any depth.
std::wstring long_form(const fs::path& path) {
    std::wstring text = fs::path(path).make_preferred().native();
    if (text.starts_with(L"\\\\?\\")) return text;
    if (text.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + text.substr(2);
    return L"\\\\?\\" + text;
}

// Removes `root` and everything in it. Iterative, so depth costs heap, not stack. Junctions and
// symbolic links are removed as links, never followed; read-only entries are made writable
// first. Failures are ignored: whatever cannot be removed stays.
void remove_tree(const fs::path& root) noexcept {
    try {
        struct Directory {
            std::wstring path;
            bool listed;
        };
        std::vector<Directory> pending{{long_form(root), false}};
        while (!pending.empty()) {
            if (pending.back().listed) {
                RemoveDirectoryW(pending.back().path.c_str());
                pending.pop_back();
                continue;
            }
            pending.back().listed = true;
            const std::wstring dir = pending.back().path;
            WIN32_FIND_DATAW entry;
            const HANDLE listing = FindFirstFileW((dir + L"\\*").c_str(), &entry);
            if (listing == INVALID_HANDLE_VALUE) continue;
            do {
                const std::wstring_view name = entry.cFileName;
                if (name == L"." || name == L"..") continue;
                const std::wstring path = dir + L"\\" + entry.cFileName;
                DWORD attributes = entry.dwFileAttributes;
                if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
                    attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
                    SetFileAttributesW(path.c_str(),
                                       attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes);
                }
                const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
                const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
                if (directory && !link) {
                    pending.push_back({path, false});
                } else if (directory) {
                    RemoveDirectoryW(path.c_str());  // the junction itself, not its target
                } else {
                    DeleteFileW(path.c_str());
                }
            } while (FindNextFileW(listing, &entry));
            FindClose(listing);
        }
    } catch (...) {  // NOLINT(bugprone-empty-catch): out of memory leaves the rest in place
    }
}

}  // namespace

fs::path system_temporary_directory(std::string& error) {
    std::wstring buffer(MAX_PATH + 1, L'\0');
    const DWORD length = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length == 0 || length > buffer.size()) {
        error = "GetTempPathW: " + system_message(GetLastError());
        return {};
    }
    buffer.resize(length);
    const fs::path base(buffer);
    // Named with a trailing separator, which would stand between a file and its own name.
    return base.has_filename() ? base : base.parent_path();
}

std::string fill_random(std::span<unsigned char> bytes) {
    const NTSTATUS status = BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status >= 0) return {};
    return "BCryptGenRandom failed with status " +
           std::to_string(static_cast<unsigned long>(status));
}

DirectoryHandle create_home(const fs::path& path, std::string& error) {
    DWORD failure = ERROR_SUCCESS;
    const std::wstring sddl = owner_only(failure);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (sddl.empty() || !ConvertStringSecurityDescriptorToSecurityDescriptorW(
                            sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        error = system_message(sddl.empty() ? failure : GetLastError());
        return kNoDirectory;
    }
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    const bool created = CreateDirectoryW(path.c_str(), &security) != 0;
    failure = GetLastError();
    LocalFree(descriptor);
    if (!created) {
        if (failure != ERROR_ALREADY_EXISTS) error = system_message(failure);
        return kNoDirectory;
    }
    // Held without delete sharing for the case's life: nobody can rename, remove or replace the
    // home meanwhile, and the case writes into it relative to this handle. Sharing binds only
    // opens that read, write or delete, so it reads; it asks for nothing more, so it stands in
    // the way of no other opening of the home (the tool's own included, with read sharing, as
    // is usual) but one that would delete or move it.
    const HANDLE held =
        CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (held != INVALID_HANDLE_VALUE) return held;
    error = system_message(GetLastError());
    RemoveDirectoryW(path.c_str());
    return kNoDirectory;
}

std::string release_home(const fs::path& path, DirectoryHandle home) noexcept {
    CloseHandle(home);
    remove_tree(path);
    return {};
}

std::optional<fs::path> keep_home(const fs::path& /*path*/, DirectoryHandle& /*home*/,
                                  const KeptHome& /*what*/) {
    return std::nullopt;  // held without delete sharing, a home cannot be renamed: it is removed
}

}  // namespace auto_pick
