#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstddef>
#include <vector>

#include "platform/descriptors.h"
#include "platform/descriptors_win32.h"
#include "platform/interrupt.h"
#include "platform/locked_file.h"
#include "platform/locked_file_steps.h"

// Windows' counterparts of the POSIX rules:
// - The lock is LockFileEx, exclusive, on one byte far past any content.  Windows'
//   byte-range locks are mandatory, so a lock on the content would also stop this run's
//   own reads of temp.bin through a second handle (and every other program's); a byte
//   no file reaches stops nothing but another run's lock.
// - A reparse point (a symbolic link, a junction, a mount point) at the name is followed
//   only when its owner is the running user, or SYSTEM or the Administrators group,
//   which can change anything on the machine anyway, as root can on POSIX.  Windows lets
//   only a user with the right to make symbolic links (or in developer mode) plant one,
//   but the rule does not depend on who has it.
// - Owner-only is a protected DACL that grants the running user alone: given to a new
//   file as it is created, to an existing one before it is handed out.  An existing
//   file of another owner is refused (the token's default owner counts as the user's:
//   an elevated administrator's files belong to the Administrators group).

namespace quorvan {
namespace {

// 2^63 - 2: past the end of every file, yet a valid offset to lock.
constexpr DWORD lock_offset_low = 0xFFFFFFFE;
constexpr DWORD lock_offset_high = 0x7FFFFFFF;

bool lock_exclusive(native_file file) {
    OVERLAPPED at{};
    at.Offset = lock_offset_low;
    at.OffsetHigh = lock_offset_high;
    if (LockFileEx(native_files::handle_of(file), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
        return true;
    }
    const DWORD error = GetLastError();
    return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION;
}

// What the entry `name` is; `planted` also when it cannot be looked at.
entry_trust trust_of(const std::string& name) {
    native_file entry = native_files::open_wide(name, FILE_READ_ATTRIBUTES | READ_CONTROL, OPEN_EXISTING,
                                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    if (entry == no_file) {
        return GetLastError() == ERROR_FILE_NOT_FOUND ? entry_trust::missing : entry_trust::planted;
    }
    entry_trust trust = entry_trust::not_link;
    if (native_files::is_reparse_point(entry)) {
        trust = native_files::owned_by_user(entry, true) ? entry_trust::trusted_link : entry_trust::planted;
    }
    native_files::close_checked(entry);
    return trust;
}

// The rights a shared file is opened with: reading and writing; for an owner-only one
// also changing its DACL.
DWORD access_of(const shared_rules& rules) {
    return GENERIC_READ | GENERIC_WRITE | (rules.owners_only ? WRITE_DAC : 0);
}

// Creates `name` holding `initial`, already locked when the name appears: the file is
// made, locked and filled under a private name beside it, then renamed by its handle to
// `name`, which fails rather than replace anything.
shared_candidate create_locked(const std::string& name, const std::uint8_t* initial, std::size_t size,
                               const shared_rules& rules, const native_files::security_descriptor* security) {
    // The private name must not outlive this call, so an interruption waits until it is
    // gone.
    interrupts_deferred no_interruption;
    native_files::private_file staging =
        native_files::create_private_beside(name, access_of(rules) | DELETE, security);
    if (staging.file == no_file) {
        return {no_file, false, false, false, shared_open_failure::not_creatable};
    }
    const bool ready = lock_exclusive(staging.file) && fill_new(staging.file, initial, size, rules);
    if (ready && native_files::rename_by_handle(staging.file, name, false)) {
        return {staging.file, true};
    }
    const bool exists = ready && GetLastError() == ERROR_ALREADY_EXISTS;
    native_files::close_checked(staging.file);
    native_files::remove_name(staging.path);
    if (exists) {
        return {no_file, false, false, true};  // another run made it first: wait for that one
    }
    return {no_file, false, false, false, shared_open_failure::not_creatable};
}

shared_candidate open_or_create(const std::string& name, const shared_rules& rules,
                                const std::uint8_t* initial, std::size_t size,
                                const native_files::security_descriptor* security) {
    const entry_trust trust = trust_of(name);
    if (trust == entry_trust::missing) {
        return create_locked(name, initial, size, rules, security);
    }
    if (trust == entry_trust::planted) {
        return {};
    }
    // Not a link: opened as it is, so that a link put there since is opened itself and
    // then refused, not followed.
    const bool link = trust == entry_trust::trusted_link;
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | (link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    native_file file = native_files::open_wide(name, access_of(rules), OPEN_EXISTING, flags);
    if (file == no_file && rules.read_only_fallback && GetLastError() == ERROR_ACCESS_DENIED) {
        file = native_files::open_wide(name, GENERIC_READ, OPEN_EXISTING, flags);
    }
    if (file != no_file) {
        return {file};
    }
    if (GetLastError() != ERROR_FILE_NOT_FOUND) {
        return {};
    }
    if (!link) {
        return {no_file, false, false, true};  // removed since it was looked at
    }
    // A trusted link to a missing file: writing through it creates its target, which
    // cannot be prepared under another name first; the content follows once the lock
    // is held.
    file = native_files::open_wide(name, access_of(rules), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, security);
    if (file == no_file) {
        return {no_file, false, false, false, shared_open_failure::not_creatable};
    }
    return {file, false, true};
}

class win32_steps final : public shared_file_steps {
public:
    win32_steps(const shared_rules& rules, const native_files::security_descriptor* security)
        : rules_(rules), security_(security) {}
    shared_candidate open_or_create(const std::string& name, const std::uint8_t* initial,
                                    std::size_t size) const override {
        return quorvan::open_or_create(name, rules_, initial, size, security_);
    }
    bool lock_exclusive(native_file file) const override { return quorvan::lock_exclusive(file); }
    entry_trust trust_of(const std::string& name) const override { return quorvan::trust_of(name); }
    // The owner-only DACL is given to the running user's file.
    bool made_owners_only(native_file file) const override {
        return security_ != nullptr && native_files::owned_by_user(file, false) &&
               native_files::secure(file, *security_);
    }

private:
    const shared_rules& rules_;
    const native_files::security_descriptor* security_;
};

}  // namespace

shared_open_result locked_file::open(const std::string& name, const shared_rules& rules,
                                     const std::uint8_t* initial, std::size_t initial_size) {
    const native_files::owner_only_security owner_only =
        rules.owners_only ? native_files::owner_only() : native_files::owner_only_security();
    if (rules.owners_only && !owner_only) {
        return {std::nullopt, shared_open_failure::not_creatable};
    }
    return open_with(name, rules, initial, initial_size, win32_steps(rules, owner_only.get()));
}

}  // namespace quorvan
