// Identities and links: what an open file is, which file a name leads to, and whether
// an entry is a reparse point.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <optional>
#include <string>

#include "platform/descriptors.h"
#include "platform/descriptors_win32.h"

namespace quorvan::native_files {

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

}  // namespace quorvan::native_files
