// What only the Windows sources of this layer share (files_win32.cpp,
// locked_file_win32.cpp, interrupt_win32.cpp), defined one question to a file: the
// transfers (descriptors_win32.cpp), names in UTF-16 and opens through the wide API
// (descriptors_names_win32.cpp), security descriptors and owners
// (descriptors_security_win32.cpp), identities and reparse points
// (descriptors_identity_win32.cpp), and removals, renames and private names
// (descriptors_renames_win32.cpp).  Access masks, dispositions and flags are the Win32
// ones (DWORD values), held here in plain integers so that this header names no system
// type.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/descriptors.h"

namespace quorvan::native_files {

// The HANDLE that an open file is on Windows, and back.
inline void* handle_of(native_file file) {
    return reinterpret_cast<void*>(file);  // NOLINT(performance-no-int-to-ptr): a HANDLE is held as one
}
inline native_file file_of(void* handle) {
    return reinterpret_cast<native_file>(handle);
}

// The UTF-16 name the wide API takes for the UTF-8 `name` (platform/unicode.h: what is
// not UTF-8 there comes out as U+FFFD): a path that would reach MAX_PATH becomes an
// absolute one with the \\?\ prefix, which lifts the limit.  Empty when `name` is
// empty (an open of it then fails as for a missing file).
std::wstring wide_name(const std::string& name);
// The absolute form of `name` (GetFullPathNameW), as the system resolves it; empty when
// it cannot.
std::wstring full_path(const std::string& name);
// The UTF-8 of a UTF-16 name the system gave.
std::string utf8_name(const std::wstring& name);

// A security descriptor that a new file is created with (SECURITY_ATTRIBUTES'
// lpSecurityDescriptor), or that an existing one is given.
struct security_descriptor;
struct security_deleter {
    void operator()(security_descriptor* descriptor) const;
};
using owner_only_security = std::unique_ptr<security_descriptor, security_deleter>;
// The system's SECURITY_DESCRIPTOR in `security`; nullptr for none.
void* system_descriptor(const security_descriptor* security);
// A protected DACL that grants the running user (the token's user) every right and no
// one else anything, inherited from nowhere; null when it cannot be built.
owner_only_security owner_only();
// Gives the open `file` (opened with WRITE_DAC) the DACL of `security`, protected from
// inheritance; false when the system refuses.
bool secure(native_file file, const security_descriptor& security);

// Gives the open `file` (opened with WRITE_DAC) the DACL of the file `target` as it
// stands, protected or inherited as there, as ReplaceFileW would; nothing when it cannot.
void take_permissions_of(native_file file, const std::wstring& target);

// Whether the open `file` (opened with READ_CONTROL) is owned by the running user: the
// token's user, or its default owner (an elevated administrator's files are owned by
// the Administrators group).  With `or_system`, also SYSTEM and the Administrators
// group, which can do anything on the machine anyway, as root can on POSIX.
bool owned_by_user(native_file file, bool or_system);

// Opens `name` with CreateFileW: `access`, `disposition` and `flags` as it takes them,
// every sharing mode (as on POSIX, where nothing locks a file against others), and
// `security` for a file it creates (null: the folder's inherited permissions).
// no_file on failure, with GetLastError() telling why.
native_file open_wide(const std::string& name, std::uint32_t access, std::uint32_t disposition,
                      std::uint32_t flags, const security_descriptor* security = nullptr);

// Marks `file` (opened with the right to delete it) to be removed when its last handle
// closes, or clears the mark; true when it took.
bool delete_on_close(native_file file, bool marked);

// Whether the open `file` is a reparse point (a symbolic link, a junction, a mount
// point) rather than what one leads to; false also when the system cannot tell.
bool is_reparse_point(native_file file);

// Gives the open `file` (opened with DELETE) the path `name` in its own folder.  With
// `replace`, a file of that name is replaced, even while it is open with sharing (POSIX
// semantics, where the system has them); without, it is never replaced and
// GetLastError() is ERROR_ALREADY_EXISTS.
bool rename_by_handle(native_file file, const std::string& name, bool replace);

// Creates a new file with `access` under a private name beside `target` (see
// private_file), with `security` as in open_wide; no_file with GetLastError() on failure.
private_file create_private_beside(const std::string& target, std::uint32_t access,
                                   const security_descriptor* security = nullptr);

}  // namespace quorvan::native_files
