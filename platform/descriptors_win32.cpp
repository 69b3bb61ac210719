#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/descriptors.h"
#include "platform/descriptors_win32.h"
#include "platform/unicode.h"

namespace quorvan::descriptors {
namespace {

// ReadFile and WriteFile take a DWORD count; a gibibyte keeps every call well inside it.
constexpr std::size_t max_transfer = std::size_t{1} << 30;

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool is_disk_file(HANDLE handle) {
    return GetFileType(handle) == FILE_TYPE_DISK;
}

std::optional<std::uint64_t> pointer_of(HANDLE handle) {
    LARGE_INTEGER at{};
    if (!SetFilePointerEx(handle, LARGE_INTEGER{}, &at, FILE_CURRENT)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(at.QuadPart);
}

bool move_pointer(HANDLE handle, std::uint64_t offset) {
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(handle, to, nullptr, FILE_BEGIN) != 0;
}

// One ReadFile or WriteFile of up to `want` bytes at the current position, or at
// `offset` when it is not -1; the count done, 0 at the end of the data, or -1.
template <bool writing>
std::int64_t transfer_once(HANDLE handle, void* data, std::size_t want, std::int64_t offset) {
    OVERLAPPED at{};
    if (offset >= 0) {
        at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset));
        at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    }
    DWORD done = 0;
    const DWORD count = static_cast<DWORD>(std::min(want, max_transfer));
    BOOL ok = FALSE;
    if constexpr (writing) {
        ok = WriteFile(handle, data, count, &done, offset >= 0 ? &at : nullptr);
    } else {
        ok = ReadFile(handle, data, count, &done, offset >= 0 ? &at : nullptr);
    }
    if (ok) {
        return done;
    }
    // A pipe whose writer closed, or a read at an offset past the end, is the end.
    const DWORD error = GetLastError();
    return !writing && (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) ? 0 : -1;
}

// A read or write at an offset moves a synchronous handle's position; as pread and pwrite,
// these leave it where it was.
class position_kept {
public:
    position_kept(HANDLE handle, std::int64_t offset)
        : handle_(handle), saved_(offset >= 0 ? pointer_of(handle) : std::nullopt) {}
    ~position_kept() {
        if (saved_) {
            move_pointer(handle_, *saved_);
        }
    }
    position_kept(const position_kept&) = delete;
    position_kept& operator=(const position_kept&) = delete;

private:
    HANDLE handle_;
    std::optional<std::uint64_t> saved_;
};

// The structure at the start of the buffer points into the buffer itself (a TOKEN_USER's
// SID follows it), so the buffer is moved out, never copied: a copy's pointers would still
// lead into the freed original.
std::vector<std::uint8_t> token_information(TOKEN_INFORMATION_CLASS kind) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return {};
    }
    DWORD size = 0;
    GetTokenInformation(token, kind, nullptr, 0, &size);
    std::vector<std::uint8_t> data(size);
    const bool ok = size > 0 && GetTokenInformation(token, kind, data.data(), size, &size);
    CloseHandle(token);
    if (!ok) {
        return {};
    }
    return data;
}

std::vector<std::uint8_t> copy_of_sid(PSID sid) {
    const auto* bytes = static_cast<const std::uint8_t*>(sid);
    return {bytes, bytes + GetLengthSid(sid)};
}

// The running user's SID, and the token's default owner of new objects.
std::vector<std::uint8_t> token_sid(TOKEN_INFORMATION_CLASS kind) {
    const std::vector<std::uint8_t> data = token_information(kind);
    if (data.empty()) {
        return {};
    }
    PSID sid = kind == TokenUser ? reinterpret_cast<const TOKEN_USER*>(data.data())->User.Sid
                                 : reinterpret_cast<const TOKEN_OWNER*>(data.data())->Owner;
    return copy_of_sid(sid);
}

}  // namespace

struct security_descriptor {
    SECURITY_DESCRIPTOR descriptor{};
    std::vector<std::uint8_t> user;
    std::vector<std::uint8_t> acl;
};

void security_deleter::operator()(security_descriptor* descriptor) const {
    delete descriptor;
}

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
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    if (security != nullptr) {
        attributes.lpSecurityDescriptor = const_cast<SECURITY_DESCRIPTOR*>(&security->descriptor);
    }
    // Not inherited by any child process: the handle's file and its lock are this run's.
    HANDLE handle = CreateFileW(wide.c_str(), access, share_all, &attributes, disposition, flags, nullptr);
    return handle == INVALID_HANDLE_VALUE ? no_file : file_of(handle);
}

owner_only_security owner_only() {
    owner_only_security security(new security_descriptor);
    security->user = token_sid(TokenUser);
    if (security->user.empty()) {
        return nullptr;
    }
    PSID user = security->user.data();
    const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(user);
    security->acl.resize((acl_size + 3) & ~DWORD{3});  // an ACL's size is a multiple of 4
    auto* acl = reinterpret_cast<ACL*>(security->acl.data());
    if (!InitializeAcl(acl, static_cast<DWORD>(security->acl.size()), ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, user) ||
        !InitializeSecurityDescriptor(&security->descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&security->descriptor, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&security->descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        return nullptr;
    }
    return security;
}

bool secure(native_file file, const security_descriptor& security) {
    auto* acl = reinterpret_cast<ACL*>(const_cast<std::uint8_t*>(security.acl.data()));
    return SetSecurityInfo(handle_of(file), SE_FILE_OBJECT,
                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                           acl, nullptr) == ERROR_SUCCESS;
}

bool owned_by_user(native_file file, bool or_system) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(handle_of(file), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                        nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    bool trusted = false;
    for (const TOKEN_INFORMATION_CLASS kind : {TokenUser, TokenOwner}) {
        std::vector<std::uint8_t> sid = token_sid(kind);
        trusted = trusted || (!sid.empty() && owner != nullptr && EqualSid(owner, sid.data()));
    }
    if (or_system && owner != nullptr) {
        trusted = trusted || IsWellKnownSid(owner, WinLocalSystemSid) ||
                  IsWellKnownSid(owner, WinBuiltinAdministratorsSid);
    }
    LocalFree(descriptor);
    return trusted;
}

bool is_reparse_point(native_file file) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    return GetFileInformationByHandleEx(handle_of(file), FileAttributeTagInfo, &tag, sizeof tag) &&
           (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

std::optional<file_facts> facts_of(native_file file) {
    HANDLE handle = handle_of(file);
    const DWORD type = GetFileType(handle);
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) {
        return std::nullopt;
    }
    if (type != FILE_TYPE_DISK) {
        // A pipe or a console has no file index: its handle, unique while it is open,
        // stands for it, on a volume number that no disk has.
        return file_facts{{~std::uint64_t{0}, static_cast<std::uint64_t>(file)}, false, 0};
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) {
        return std::nullopt;
    }
    const bool regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    const std::uint64_t index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    return file_facts{{info.dwVolumeSerialNumber, index}, regular, regular ? size : 0};
}

bool close_checked(native_file& file) {
    if (file == no_file) {
        return true;
    }
    const bool closed = CloseHandle(handle_of(file)) != 0;
    file = no_file;
    return closed;
}

bool truncate_fully(native_file file, std::uint64_t size) {
    // Sets the end without moving the position, as ftruncate does.
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    return SetFileInformationByHandle(handle_of(file), FileEndOfFileInfo, &end, sizeof end) != 0;
}

bool force_data(native_file file) {
    HANDLE handle = handle_of(file);
    if (!is_disk_file(handle) || FlushFileBuffers(handle)) {
        return true;
    }
    const DWORD error = GetLastError();
    return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED;  // nothing to force there
}

native_file open_directory(const std::string& path) {
    // Forcing a folder's entries takes the right to write to it; where only its
    // attributes can be opened, there is nothing the folder can be made to force.
    native_file folder =
        open_wide(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (folder == no_file) {
        folder = open_wide(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    }
    return folder;
}

bool force_directory(native_file folder) {
    // NTFS keeps the entries in its journal; FlushFileBuffers on the folder writes it out.
    // A handle without the right to, or a file system without the call, has nothing more
    // to force.
    HANDLE handle = handle_of(folder);
    bool forced = FlushFileBuffers(handle) != 0;
    if (!forced) {
        const DWORD error = GetLastError();
        forced =
            error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED;
    }
    CloseHandle(handle);
    return forced;
}

native_file duplicate(native_file file) {
    HANDLE copy = nullptr;
    HANDLE process = GetCurrentProcess();
    if (!DuplicateHandle(process, handle_of(file), process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        return no_file;
    }
    return file_of(copy);
}

std::optional<std::uint64_t> position_of(native_file file) {
    HANDLE handle = handle_of(file);
    return is_disk_file(handle) ? pointer_of(handle) : std::nullopt;
}

bool seek_to(native_file file, std::uint64_t offset) {
    return move_pointer(handle_of(file), offset);
}

bool write_fully(native_file file, const std::uint8_t* data, std::size_t size, std::int64_t offset) {
    HANDLE handle = handle_of(file);
    const position_kept kept(handle, offset);
    std::size_t done = 0;
    while (done < size) {
        const std::int64_t at = offset < 0 ? -1 : offset + static_cast<std::int64_t>(done);
        const std::int64_t n =
            transfer_once<true>(handle, const_cast<std::uint8_t*>(data + done), size - done, at);
        if (n <= 0) {
            return false;  // a write that writes nothing would never end
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

read_result read_fully(native_file file, std::uint8_t* buffer, std::size_t size, std::int64_t offset) {
    HANDLE handle = handle_of(file);
    const position_kept kept(handle, offset);
    std::size_t done = 0;
    while (done < size) {
        const std::int64_t at = offset < 0 ? -1 : offset + static_cast<std::int64_t>(done);
        const std::int64_t n = transfer_once<false>(handle, buffer + done, size - done, at);
        if (n < 0) {
            return {done, false};
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return {done, true};
}

std::optional<read_result> read_fully_watching(native_file file, std::uint8_t* buffer, std::size_t size,
                                               const std::atomic<bool>& abandoned, int /*look_ms*/) {
    HANDLE handle = handle_of(file);
    if (GetFileType(handle) != FILE_TYPE_PIPE) {
        return read_fully(file, buffer, size);  // a file or a device answers at once
    }
    // A pipe has no wait with a timeout for a synchronous handle: it is looked at with
    // PeekNamedPipe, first yielding the processor (data usually follows at once), then
    // sleeping a millisecond at a time, and read only once it holds data or has ended.
    // `abandoned` is so looked at every millisecond or sooner, more often than asked.
    std::size_t done = 0;
    while (done < size) {
        DWORD available = 0;
        for (int empty_looks = 0;; ++empty_looks) {
            if (!PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr) || available > 0) {
                break;  // data, or the end or an error, which the read reports
            }
            if (abandoned.load()) {
                return std::nullopt;
            }
            constexpr int yields = 64;
            if (empty_looks < yields) {
                SwitchToThread();
            } else {
                Sleep(1);
            }
        }
        if (abandoned.load()) {
            return std::nullopt;
        }
        const std::size_t want = available > 0 ? std::min<std::size_t>(size - done, available) : size - done;
        const std::int64_t n = transfer_once<false>(handle, buffer + done, want, -1);
        if (n < 0) {
            return read_result{done, false};
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return read_result{done, true};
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

std::optional<file_identity> identity_of_name(const std::string& name, bool follow_links) {
    const std::uint32_t flags =
        FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    native_file file = open_wide(name, FILE_READ_ATTRIBUTES, OPEN_EXISTING, flags);
    if (file == no_file) {
        return std::nullopt;
    }
    const std::optional<file_facts> facts = facts_of(file);
    close_checked(file);
    if (!facts) {
        return std::nullopt;
    }
    return facts->identity;
}

std::string path_of_same(const std::string& name, file_identity id) {
    native_file entry = open_wide(name, FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    if (entry == no_file) {
        return {};
    }
    const bool link = is_reparse_point(entry);
    const std::optional<file_facts> facts = facts_of(entry);
    close_checked(entry);
    if (!link) {
        return facts && facts->regular && facts->identity == id ? name : std::string();
    }
    std::string target = resolved_path(name);
    native_file behind = target.empty()
                             ? no_file
                             : open_wide(target, FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    if (behind == no_file) {
        return {};
    }
    const std::optional<file_facts> target_facts = facts_of(behind);
    close_checked(behind);
    return target_facts && target_facts->regular && target_facts->identity == id ? target : std::string();
}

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

// Gives the open `file` the DACL of `target`, as ReplaceFileW would.
void take_permissions_of(HANDLE file, const std::wstring& target) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(target.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    const SECURITY_INFORMATION which =
        DACL_SECURITY_INFORMATION |
        ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                            : UNPROTECTED_DACL_SECURITY_INFORMATION);
    SetSecurityInfo(file, SE_FILE_OBJECT, which, nullptr, nullptr, dacl, nullptr);
    LocalFree(descriptor);
}

}  // namespace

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
    take_permissions_of(handle_of(file), to);
    const bool renamed = rename_by_handle(file, target, true);
    return close_checked(file) && renamed;
}

std::size_t folder_length(const std::string& path) {
    const std::size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? 0 : slash + 1;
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

}  // namespace quorvan::descriptors
