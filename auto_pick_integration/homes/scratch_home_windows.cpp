#include <windows.h>
// After windows.h, which they build on.
#include <bcrypt.h>
#include <sddl.h>

#include <array>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "case_failure.hpp"
#include "home_name.hpp"
#include "path_text.hpp"
#include "scratch_home.hpp"
#include "windows_text.hpp"

namespace auto_pick {

namespace {

namespace fs = std::filesystem;

std::wstring random_name() {
    std::array<unsigned char, kHomeRandomBytes> bytes{};
    const NTSTATUS status =
        BCryptGenRandom(nullptr, bytes.data(), bytes.size(), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
        fail("cannot name a scratch home: BCryptGenRandom failed with status " +
             std::to_string(static_cast<unsigned long>(status)));
    }
    const std::string name = home_name(bytes);
    return {name.begin(), name.end()};  // ASCII
}

[[noreturn]] void cannot_create(const fs::path& path, DWORD error) {
    fail("cannot create scratch home " + path_text(path) + ": " + system_message(error));
}

// A security descriptor that lets only the running user in (and nobody inherit more), for a
// home that no other user may read or plant files in.
class OwnerOnly {
  public:
    explicit OwnerOnly(const fs::path& shown) {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            cannot_create(shown, GetLastError());
        }
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<unsigned char> user(size);
        const bool got = GetTokenInformation(token, TokenUser, user.data(), size, &size) != 0;
        const DWORD error = GetLastError();
        CloseHandle(token);
        wchar_t* sid = nullptr;
        if (!got ||
            !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid)) {
            cannot_create(shown, got ? GetLastError() : error);
        }
        // Protected: nothing inherited from the temporary-files directory; full access for the
        // user, passed on to everything created inside.
        const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")";
        LocalFree(sid);
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                  &descriptor_, nullptr)) {
            cannot_create(shown, GetLastError());
        }
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = descriptor_;
        attributes_.bInheritHandle = FALSE;
    }
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;
    ~OwnerOnly() { LocalFree(descriptor_); }

    [[nodiscard]] SECURITY_ATTRIBUTES* attributes() noexcept { return &attributes_; }

  private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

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

fs::path temporary_files_directory() {
    std::wstring buffer(MAX_PATH + 1, L'\0');
    const DWORD length = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length == 0 || length > buffer.size()) {
        fail("cannot find the temporary-files directory: GetTempPathW: " +
             system_message(GetLastError()));
    }
    buffer.resize(length);
    fs::path base(buffer);
    // Named with a trailing separator, which would stand between a file and its own name.
    if (!base.has_filename()) base = base.parent_path();
    std::error_code error;
    const fs::file_status status = fs::status(base, error);
    if (!error && !fs::is_directory(status)) {
        error = std::make_error_code(std::errc::not_a_directory);
    }
    if (error) {
        fail("cannot find the temporary-files directory: " + path_text(base) + ": " +
             error.message());
    }
    return base.lexically_normal();
}

ScratchHome make_scratch_home() {
    return ScratchHome(temporary_files_directory());
}

ScratchHome::ScratchHome(const fs::path& base) {
    OwnerOnly security(base);
    while (true) {
        path_ = base / random_name();
        if (CreateDirectoryW(path_.c_str(), security.attributes())) break;
        if (GetLastError() != ERROR_ALREADY_EXISTS) cannot_create(path_, GetLastError());
    }
    // Held without delete sharing for the case's life: nobody can rename, remove or replace the
    // home meanwhile, and the case writes into it relative to this handle. Sharing binds only
    // opens that read, write or delete, so it reads; it asks for nothing more, so it stands in
    // the way of no other opening of the home (the tool's own included, with read sharing, as
    // is usual) but one that would delete or move it.
    const HANDLE held =
        CreateFileW(path_.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (held == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        RemoveDirectoryW(path_.c_str());
        cannot_create(path_, error);
    }
    directory_ = held;
}

fs::path ScratchHome::kept_path(std::string_view /*label*/) const {
    return {};
}

std::optional<fs::path> ScratchHome::keep(const KeptHome& /*what*/) noexcept {
    return std::nullopt;
}

ScratchHome::~ScratchHome() {
    (void)remove();
}

std::optional<std::string> ScratchHome::remove() noexcept {
    if (directory_ == kNoDirectory) return std::nullopt;
    CloseHandle(directory_);
    directory_ = kNoDirectory;
    remove_tree(path_);
    return std::nullopt;
}

}  // namespace auto_pick
