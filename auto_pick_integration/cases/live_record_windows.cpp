#include <windows.h>
#include <winternl.h>

#include <string>

#include "case_failure.hpp"
#include "live_record.hpp"
#include "path_text.hpp"
#include "unique_fd.hpp"
#include "windows_text.hpp"

namespace auto_pick {

namespace {

[[noreturn]] void fail_at(const char* what, const std::filesystem::path& shown, DWORD error) {
    fail(std::string(what) + " " + path_text(shown) + ": " + system_message(error));
}

// Opens (creating it as `disposition` says) `name` inside the directory open at `dir`, the
// way openat does: relative to the handle, never through a path, and never through a link (a
// link found there is opened as itself and refused).
Handle open_inside(HANDLE dir, const std::string& name, ACCESS_MASK access, ULONG disposition,
                   ULONG options, const char* what, const std::filesystem::path& shown) {
    std::wstring wide = widen(name);
    UNICODE_STRING object_name;
    object_name.Buffer = wide.data();
    // Counted in bytes, without a terminator: "tavikery" has 8 characters of 2 bytes, so 16.
    object_name.Length = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
    object_name.MaximumLength = object_name.Length;
    OBJECT_ATTRIBUTES attributes;
    // Passing dir as the root makes the name resolve from that handle. OBJ_CASE_INSENSITIVE gives
    // the name matching that Win32 calls normally have.
    InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, dir, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE opened = nullptr;
    // SYNCHRONIZE is required by the synchronous I/O option, and FILE_READ_ATTRIBUTES by the
    // attribute query below. FILE_OPEN_REPARSE_POINT opens a link itself instead of its target, so
    // that the query can see it. Delete sharing is left out, so others cannot delete or rename the
    // entry while this handle is open.
    const NTSTATUS status = NtCreateFile(
        &opened, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attributes, &io, nullptr,
        FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE, disposition,
        options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    // Negative NTSTATUS values are warnings and errors. They are converted to a Win32 code because
    // system_message() is given Win32 codes elsewhere too.
    if (status < 0) fail_at(what, shown, RtlNtStatusToDosError(status));
    Handle handle(opened);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle.get(), &info)) fail_at(what, shown, GetLastError());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        fail(std::string(what) + " " + path_text(shown) + ": a link stands in its place");
    }
    return handle;
}

Handle enter_directory(HANDLE dir, const std::string& name, const std::filesystem::path& shown) {
    // FILE_OPEN_IF opens the directory if it exists and creates it otherwise; FILE_DIRECTORY_FILE
    // makes the call fail if a plain file has that name. The add rights are what lets the next
    // step create entries through this handle.
    return open_inside(dir, name,
                       FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY,
                       FILE_OPEN_IF, FILE_DIRECTORY_FILE, "cannot create", shown);
}

void write_whole_file(HANDLE dir, const char* name, const std::filesystem::path& shown,
                      std::string_view content) {
    // FILE_OVERWRITE_IF creates the file or empties an existing one, so with empty content the
    // loop is skipped and a file of zero bytes remains.
    const Handle file = open_inside(dir, name, GENERIC_WRITE, FILE_OVERWRITE_IF,
                                    FILE_NON_DIRECTORY_FILE, "cannot open", shown);
    while (!content.empty()) {
        DWORD written = 0;
        if (!WriteFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &written,
                       nullptr)) {
            fail_at("cannot write", shown, GetLastError());
        }
        content.remove_prefix(written);
    }
}

}  // namespace

void seed_live_record(DirectoryHandle home_dir, const std::filesystem::path& home,
                      std::string_view tavik_id, std::string_view session_id) {
    const std::filesystem::path shown = home / "tavikery" / text_path(tavik_id);
    const Handle tavikery = enter_directory(home_dir, "tavikery", shown.parent_path());
    const Handle dir = enter_directory(tavikery.get(), std::string(tavik_id), shown);

    write_whole_file(dir.get(), "ready", shown / "ready", "");
    const std::string text = live_record_info(tavik_id, session_id, this_process_id());
    write_whole_file(dir.get(), "info.json", shown / "info.json", text);
}

long long this_process_id() noexcept {
    return GetCurrentProcessId();
}

}  // namespace auto_pick
