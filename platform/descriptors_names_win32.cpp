// Names: UTF-8 to the UTF-16 of the wide API and back, the long form past MAX_PATH,
// opens by name, folders and the places names lead to.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

#include "platform/descriptors.h"
#include "platform/descriptors_win32.h"
#include "platform/unicode.h"

namespace quorvan::native_files {
namespace {

// Every file is opened with every sharing mode, as nothing locks a file on POSIX.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

std::wstring wide_name(const std::string& name) {
    if (name.empty()) {
        return {};
    }
    // As the arguments were converted: a name the command line gave comes back as it was.
    const std::u16string utf16 = utf16_from_utf8(name);
    std::wstring wide(utf16.begin(), utf16.end());
    // The limit is MAX_PATH less the 12 characters that a directory's entries may add
    // (an 8.3 name); past it, the long form.  A name that already has a prefix
    // (\\?\, \\.\) is left as it is.
    constexpr std::size_t short_limit = MAX_PATH - 12;
    if (wide.rfind(L"\\\\?\\", 0) == 0 || wide.rfind(L"\\\\.\\", 0) == 0) {
        return wide;
    }
    const DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (needed <= short_limit) {  // 0 too: the name cannot be resolved
        return wide;
    }
    std::wstring full(needed, L'\0');
    const DWORD got = GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
    if (got == 0 || got >= needed) {
        return wide;
    }
    full.resize(got);
    if (full.rfind(L"\\\\", 0) == 0) {
        return L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share\...
    }
    return L"\\\\?\\" + full;
}

std::wstring full_path(const std::string& name) {
    const std::wstring wide = wide_name(name);
    if (wide.empty()) {
        return {};
    }
    const DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (needed == 0) {
        return {};
    }
    std::wstring full(needed, L'\0');
    const DWORD got = GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
    if (got == 0 || got >= needed) {
        return {};
    }
    full.resize(got);
    return full;
}

std::string utf8_name(const std::wstring& name) {
    return utf8_from_utf16(std::u16string(name.begin(), name.end()));
}

native_file open_wide(const std::string& name, std::uint32_t access, std::uint32_t disposition,
                      std::uint32_t flags, const security_descriptor* security) {
    const std::wstring wide = wide_name(name);
    if (wide.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return no_file;
    }
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), system_descriptor(security), FALSE};
    // Not inherited by any child process: the handle's file and its lock are this run's.
    HANDLE handle = CreateFileW(wide.c_str(), access, share_all, &attributes, disposition, flags, nullptr);
    return handle == INVALID_HANDLE_VALUE ? no_file : file_of(handle);
}

std::string parent_of(const std::string& path) {
    const std::size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? "." : path.substr(0, slash + (slash == 2 && path[1] == ':' ? 1 : 0));
}

std::string resolved_path(const std::string& name) {
    native_file file = open_wide(name, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (file == no_file) {
        return {};
    }
    std::wstring path(MAX_PATH, L'\0');
    DWORD length = 0;
    for (;;) {
        length = GetFinalPathNameByHandleW(handle_of(file), path.data(), static_cast<DWORD>(path.size()),
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length < path.size()) {
            break;
        }
        path.resize(length + 1);  // too short: `length` is the size it needs
    }
    close_checked(file);
    if (length == 0) {
        return {};
    }
    path.resize(length);
    // The system answers in the long form; wide_name puts it back where it is needed.
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        path = L"\\\\" + path.substr(8);
    } else if (path.rfind(L"\\\\?\\", 0) == 0) {
        path = path.substr(4);
    }
    return utf8_name(path);
}

bool same_creation_place(const std::string& name, const std::string& other) {
    // In any case, as NTFS and FAT names are.
    const std::wstring path = full_path(name);
    const std::wstring other_path = full_path(other);
    return !path.empty() && !other_path.empty() &&
           CompareStringOrdinal(path.c_str(), -1, other_path.c_str(), -1, TRUE) == CSTR_EQUAL;
}

std::size_t folder_length(const std::string& path) {
    const std::size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? 0 : slash + 1;
}

}  // namespace quorvan::native_files
