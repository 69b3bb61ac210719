#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "platform/descriptors.h"
#include "platform/descriptors_posix.h"
#include "platform/interrupt.h"
#include "platform/locked_file.h"
#include "platform/locked_file_steps.h"

namespace quorvan {
namespace {

// A link is followed only when the running user, or root, made it.
bool trusted_owner(std::uint32_t owner) {
    return owner == geteuid() || owner == 0;
}

// The mode a missing file is created with (the umask applies).
std::uint32_t creation_mode(const shared_rules& rules) {
    return rules.owners_only ? 0600 : native_files::new_file_mode;
}

// What the entry `name` is; `planted` also when it cannot be looked at.
entry_trust trust_of(const std::string& name) {
    struct stat entry {};
    if (lstat(name.c_str(), &entry) != 0) {
        return entry_trust::planted;
    }
    if (!S_ISLNK(entry.st_mode)) {
        return entry_trust::not_link;
    }
    return trusted_owner(entry.st_uid) ? entry_trust::trusted_link : entry_trust::planted;
}

bool lock_exclusive(int fd) {
    while (flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) {
            continue;
        }
        return errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS;
    }
    return true;
}

// Opens the existing `name` with `flags`, following a symbolic link only when its owner
// is trusted.  -1 with errno on failure (ENOENT: nothing exists there, or a link whose
// target is missing).
int open_without_planted_link(const std::string& name, int flags) {
    const int fd = ::open(name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != ELOOP) {
        return fd;
    }
    if (trust_of(name) != entry_trust::trusted_link) {
        errno = EACCES;
        return -1;
    }
    return ::open(name.c_str(), flags | O_CLOEXEC);
}

// Opens the existing `name` as `rules` allow.
int open_existing(const std::string& name, const shared_rules& rules) {
    const int fd = open_without_planted_link(name, O_RDWR);
    if (fd >= 0 || !rules.read_only_fallback || errno == ENOENT) {
        return fd;
    }
    return open_without_planted_link(name, O_RDONLY);
}

// Creates `name` holding `initial` and locks it, in place.  For file systems where the
// file cannot be made under another name first; another run may then see it in the
// moment before the lock is held, and a power cut may leave the name without content.
int create_in_place(const std::string& name, const std::uint8_t* initial, std::size_t size,
                    const shared_rules& rules) {
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                          static_cast<mode_t>(creation_mode(rules)));
    if (fd < 0) {
        return -1;
    }
    if (!lock_exclusive(fd) || !fill_new(fd, initial, size, rules)) {
        const int saved = errno;
        native_files::remove_name(name);  // this run's own, and never complete
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// How the complete file under a private name took `name`.
enum class placement { linked, renamed, exists, unsupported, failed };

// Gives the file at `staging` the name `name` too, or instead, never replacing a file
// that another run made meanwhile: a hard link, or where the file system has none, a
// rename that refuses to replace.  errno tells a failure.
placement place(const std::string& staging, const std::string& name) {
    if (::link(staging.c_str(), name.c_str()) == 0) {
        return placement::linked;
    }
    if (errno == EEXIST) {
        return placement::exists;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) {
        return placement::failed;
    }
    if (renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
        return placement::renamed;
    }
    if (errno == EEXIST) {
        return placement::exists;
    }
    const bool unsupported = errno == EINVAL || errno == ENOSYS || errno == EPERM || errno == EOPNOTSUPP;
    return unsupported ? placement::unsupported : placement::failed;
}

// Creates `name` holding `initial`, already locked through the returned descriptor when
// the name appears: the file is made, locked and filled under a private name beside it,
// then takes `name`, which fails rather than replace anything.  -1 with errno on failure
// (EEXIST: the name exists).
int create_locked(const std::string& name, const std::uint8_t* initial, std::size_t size,
                  const shared_rules& rules) {
    // The private name must not outlive this call, so the signals that would end the
    // process wait until it is gone.
    interrupts_deferred no_interruption;
    native_files::private_file staging =
        native_files::create_private_beside(name, O_RDWR, creation_mode(rules));
    const int staged = native_files::fd_of(staging.file);
    if (staged < 0) {
        return -1;
    }
    const bool ready = lock_exclusive(staged) && fill_new(staged, initial, size, rules);
    int saved = errno;
    const placement placed = ready ? place(staging.path, name) : placement::failed;
    const bool named = placed == placement::linked || placed == placement::renamed;
    if (ready && !named) {
        saved = placed == placement::exists ? EEXIST : errno;
    }
    // After a rename the private name is already gone; after a link it goes now.
    if (placed != placement::renamed && !native_files::remove_name(staging.path)) {
        // A second name of the file would outlive the run (and keep its content after
        // the user removed the shared name): the file is given up.
        saved = errno;
        if (named) {
            native_files::remove_name(name);
        }
        ::close(staged);
        errno = saved;
        return -1;
    }
    if (named) {
        return staged;
    }
    ::close(staged);
    if (placed == placement::unsupported) {
        return create_in_place(name, initial, size, rules);
    }
    errno = saved;
    return -1;
}

shared_candidate open_or_create(const std::string& name, const shared_rules& rules,
                                const std::uint8_t* initial, std::size_t size) {
    const int fd = open_existing(name, rules);
    if (fd >= 0) {
        return {fd};
    }
    if (errno != ENOENT) {
        return {};
    }
    // Writing through a link creates its target, which cannot be prepared under another
    // name first; the content follows once the lock is held.
    const native_files::link_creation through =
        native_files::create_through_dangling_link(name, O_RDWR, creation_mode(rules), trusted_owner);
    if (through.refused) {
        return {};
    }
    if (through.dangling) {
        return through.fd >= 0
                   ? shared_candidate{through.fd, false, true}
                   : shared_candidate{no_file, false, false, false, shared_open_failure::not_creatable};
    }
    const int made = create_locked(name, initial, size, rules);
    if (made >= 0) {
        return {made, true};
    }
    if (errno == EEXIST) {
        return {no_file, false, false, true};
    }
    return {no_file, false, false, false, shared_open_failure::not_creatable};
}

// Under owners_only, the running user's file is made owner-only; another user's is
// refused.
bool made_owners_only(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && st.st_uid == geteuid() &&
           ((st.st_mode & 077) == 0 || fchmod(fd, st.st_mode & 0700) == 0);
}

class posix_steps final : public shared_file_steps {
public:
    explicit posix_steps(const shared_rules& rules) : rules_(rules) {}
    shared_candidate open_or_create(const std::string& name, const std::uint8_t* initial,
                                    std::size_t size) const override {
        return quorvan::open_or_create(name, rules_, initial, size);
    }
    bool lock_exclusive(native_file file) const override {
        return quorvan::lock_exclusive(native_files::fd_of(file));
    }
    entry_trust trust_of(const std::string& name) const override { return quorvan::trust_of(name); }
    bool made_owners_only(native_file file) const override {
        return quorvan::made_owners_only(native_files::fd_of(file));
    }

private:
    const shared_rules& rules_;
};

}  // namespace

shared_open_result locked_file::open(const std::string& name, const shared_rules& rules,
                                     const std::uint8_t* initial, std::size_t initial_size) {
    return open_with(name, rules, initial, initial_size, posix_steps(rules));
}

}  // namespace quorvan
