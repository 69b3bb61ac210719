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

// Waits for the exclusive lock.  A file system without locks lets the run go on
// unguarded, as a run alone in its directory would.
bool lock_exclusive(native_file file) {
    OVERLAPPED at{};
    at.Offset = lock_offset_low;
    at.OffsetHigh = lock_offset_high;
    if (LockFileEx(descriptors::handle_of(file), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
        return true;
    }
    const DWORD error = GetLastError();
    return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION;
}

// What the entry `name` is to a run that follows only trusted reparse points; `planted`
// also when it cannot be looked at.
enum class entry_trust { not_link, trusted_link, planted, missing };

entry_trust trust_of(const std::string& name) {
    native_file entry = descriptors::open_wide(name, FILE_READ_ATTRIBUTES | READ_CONTROL, OPEN_EXISTING,
                                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    if (entry == no_file) {
        return GetLastError() == ERROR_FILE_NOT_FOUND ? entry_trust::missing : entry_trust::planted;
    }
    entry_trust trust = entry_trust::not_link;
    if (descriptors::is_reparse_point(entry)) {
        trust = descriptors::owned_by_user(entry, true) ? entry_trust::trusted_link : entry_trust::planted;
    }
    descriptors::close_checked(entry);
    return trust;
}

// The rights a shared file is opened with: reading and writing; for an owner-only one
// also changing its DACL.
DWORD access_of(const shared_rules& rules) {
    return GENERIC_READ | GENERIC_WRITE | (rules.owners_only ? WRITE_DAC : 0);
}

// Writes the `size` bytes `initial` into the new `file`, forced to the disk when `rules`
// ask for it.
bool fill_new(native_file file, const std::uint8_t* initial, std::size_t size, const shared_rules& rules) {
    return descriptors::write_fully(file, initial, size) &&
           (!rules.content_before_name || descriptors::force_data(file));
}

// A handle on the shared file, before its lock and checks.
struct candidate {
    native_file file = no_file;
    bool created = false;       // made, complete and locked by this open
    bool through_link = false;  // made by writing through a link to a missing file
    bool retry = false;         // the name changed meanwhile: start over
    shared_open_failure failure = shared_open_failure::unusable;
};

// Creates `name` holding `initial`, already locked when the name appears: the file is
// made, locked and filled under a private name beside it, then renamed by its handle to
// `name`, which fails rather than replace anything.
candidate create_locked(const std::string& name, const std::uint8_t* initial, std::size_t size,
                        const shared_rules& rules, const descriptors::security_descriptor* security) {
    // The private name must not outlive this call, so an interruption waits until it is
    // gone.
    interrupts_deferred no_interruption;
    descriptors::private_file staging =
        descriptors::create_private_beside(name, access_of(rules) | DELETE, security);
    if (staging.file == no_file) {
        return {no_file, false, false, false, shared_open_failure::not_creatable};
    }
    const bool ready = lock_exclusive(staging.file) && fill_new(staging.file, initial, size, rules);
    if (ready && descriptors::rename_by_handle(staging.file, name, false)) {
        return {staging.file, true};
    }
    const bool exists = ready && GetLastError() == ERROR_ALREADY_EXISTS;
    descriptors::close_checked(staging.file);
    descriptors::remove_name(staging.path);
    if (exists) {
        return {no_file, false, false, true};  // another run made it first: wait for that one
    }
    return {no_file, false, false, false, shared_open_failure::not_creatable};
}

candidate open_or_create(const std::string& name, const shared_rules& rules, const std::uint8_t* initial,
                         std::size_t size, const descriptors::security_descriptor* security) {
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
    native_file file = descriptors::open_wide(name, access_of(rules), OPEN_EXISTING, flags);
    if (file == no_file && rules.read_only_fallback && GetLastError() == ERROR_ACCESS_DENIED) {
        file = descriptors::open_wide(name, GENERIC_READ, OPEN_EXISTING, flags);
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
    file = descriptors::open_wide(name, access_of(rules), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, security);
    if (file == no_file) {
        return {no_file, false, false, false, shared_open_failure::not_creatable};
    }
    return {file, false, true};
}

// Closes a candidate that is given up.  A file that this open made is removed first, so
// that a failed open leaves no shared file behind that it began.
void abandon(candidate& c, const std::string& name) {
    const std::optional<file_facts> facts = descriptors::facts_of(c.file);
    if ((c.created || c.through_link) && facts && (c.created || facts->size == 0)) {
        descriptors::unlink_if_same(name, facts->identity);
    }
    descriptors::close_checked(c.file);
}

// The checks once the lock is held and `name` is known to lead to the file: a link must
// still be a trusted one, and under owners_only the file must be the running user's,
// given the owner-only DACL.
bool acceptable(const std::string& name, const shared_rules& rules, native_file file, const file_facts& facts,
                const descriptors::security_descriptor* security) {
    const entry_trust trust = trust_of(name);
    if (trust == entry_trust::planted || trust == entry_trust::missing) {
        return false;
    }
    if (!rules.owners_only || !facts.regular) {
        return true;
    }
    return security != nullptr && descriptors::owned_by_user(file, false) &&
           descriptors::secure(file, *security);
}

}  // namespace

shared_open_result locked_file::open(const std::string& name, const shared_rules& rules,
                                     const std::uint8_t* initial, std::size_t initial_size) {
    const descriptors::owner_only_security owner_only =
        rules.owners_only ? descriptors::owner_only() : descriptors::owner_only_security();
    if (rules.owners_only && !owner_only) {
        return {std::nullopt, shared_open_failure::not_creatable};
    }
    for (int attempt = 0; attempt < descriptors::max_attempts; ++attempt) {
        candidate c = open_or_create(name, rules, initial, initial_size, owner_only.get());
        if (c.retry) {
            continue;
        }
        if (c.file == no_file) {
            return {std::nullopt, c.failure};
        }
        if (!c.created && !lock_exclusive(c.file)) {
            abandon(c, name);
            return {};
        }
        const std::optional<file_facts> facts = descriptors::facts_of(c.file);
        if (!facts) {
            abandon(c, name);
            return {};
        }
        if (descriptors::identity_of_name(name, true) != facts->identity) {
            descriptors::close_checked(c.file);  // the previous holder removed or replaced it
            continue;
        }
        if (!acceptable(name, rules, c.file, *facts, owner_only.get())) {
            abandon(c, name);
            return {};
        }
        if (c.through_link && facts->size == 0) {
            if (!fill_new(c.file, initial, initial_size, rules)) {
                abandon(c, name);
                return {std::nullopt, shared_open_failure::not_creatable};
            }
            c.created = true;
        }
        return {locked_file(c.file, c.created, *facts)};
    }
    return {};
}

}  // namespace quorvan
