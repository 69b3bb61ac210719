// Removals, renames, the replacement of a file in place, the mark that removes a new
// file with its last handle, and private names.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/descriptors.h"
#include "platform/descriptors_win32.h"

namespace quorvan::native_files {
namespace {

// FileRenameInfoEx and its flags, of Windows 10 1709 (RS3) on, spelled out because the
// headers hide them below that version.
constexpr auto rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD rename_replace_if_exists = 0x1;
constexpr DWORD rename_posix_semantics = 0x2;

bool set_rename(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind, DWORD flags, const std::wstring& name) {
    // FILE_RENAME_INFO ends in the name, whose length it gives in bytes; its first member
    // is the flags (FileRenameInfoEx) or, in the same place, ReplaceIfExists.
    const std::size_t name_bytes = name.size() * sizeof(wchar_t);
    std::vector<std::uint8_t> storage(sizeof(FILE_RENAME_INFO) + name_bytes);
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
    std::memcpy(storage.data(), &flags, sizeof flags);
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(name_bytes);
    std::copy(name.begin(), name.end(), rename->FileName);
    return SetFileInformationByHandle(handle, kind, rename, static_cast<DWORD>(storage.size())) != 0;
}

}  // namespace

bool remove_once(const std::string& path) {
    if (DeleteFileW(wide_name(path).c_str())) {
        return true;
    }
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool delete_on_close(native_file file, bool marked) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = marked ? TRUE : FALSE;
    return SetFileInformationByHandle(handle_of(file), FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

// The mark goes with the file object, so even a process ended outright (TerminateProcess)
// leaves none of the file.
bool remove_with_process(native_file file) {
    return delete_on_close(file, true);
}

bool keep_new_file(native_file file) {
    return delete_on_close(file, false);
}

bool rename_by_handle(native_file file, const std::string& name, bool replace) {
    // A full path: a bare name would be taken from the current folder by some systems
    // (wine) and from the file's own by others.
    const std::wstring wide = full_path(name);
    if (wide.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    HANDLE handle = handle_of(file);
    if (replace &&
        set_rename(handle, rename_info_ex, rename_replace_if_exists | rename_posix_semantics, wide)) {
        return true;
    }
    if (set_rename(handle, FileRenameInfo, replace ? TRUE : FALSE, wide)) {
        return true;
    }
    if (GetLastError() == ERROR_FILE_EXISTS) {
        SetLastError(ERROR_ALREADY_EXISTS);
    }
    return false;
}

bool put_in_place(const std::string& path, const std::string& target) {
    const std::wstring from = wide_name(path);
    const std::wstring to = wide_name(target);
    // ReplaceFileW gives the new file the old one's attributes, permissions and streams;
    // the attributes that a file can be given are copied first too, for the systems
    // whose ReplaceFileW is a rename alone (wine).
    constexpr DWORD kept_attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    const DWORD attributes = GetFileAttributesW(to.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & kept_attributes) != 0) {
        SetFileAttributesW(from.c_str(), attributes & kept_attributes);
    }
    if (ReplaceFileW(to.c_str(), from.c_str(), nullptr,
                     REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr, nullptr)) {
        return true;
    }
    const DWORD error = GetLastError();
    // This one error means that the old file is gone and the new one still has its
    // private name: it then takes the name by itself.
    if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT) {
        return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
    }
    if (error != ERROR_UNABLE_TO_REMOVE_REPLACED && error != ERROR_ACCESS_DENIED &&
        error != ERROR_SHARING_VIOLATION) {
        return false;
    }
    // The old file is still open elsewhere ("-d f f" reads it until the end), and both
    // files have their names: the new one is renamed over it by its handle, with the old
    // one's permissions, which replaces a file open with sharing where the system has
    // POSIX semantics.
    native_file file =
        open_wide(path, DELETE | READ_CONTROL | WRITE_DAC, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (file == no_file) {
        return false;
    }
    take_permissions_of(file, to);
    const bool renamed = rename_by_handle(file, target, true);
    return close_checked(file) && renamed;
}

std::uint64_t process_id() {
    return GetCurrentProcessId();
}

private_file create_private_beside(const std::string& target, std::uint32_t access,
                                   const security_descriptor* security) {
    return create_private_by(target, [access, security](const std::string& path) {
        const native_file file = open_wide(path, access, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, security);
        const DWORD error = file == no_file ? GetLastError() : ERROR_SUCCESS;
        return exclusive_creation{file, error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS};
    });
}

}  // namespace quorvan::native_files
