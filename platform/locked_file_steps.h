// The steps of opening a shared file (platform/locked_file.h) that each system takes its
// own way (locked_file_posix.cpp, locked_file_win32.cpp): opening or creating the file,
// its lock, how the entry at its name is judged, and owner-only.  The protocol that
// strings them together, and what it does alike on every system, is locked_file.cpp's.
// Not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/files.h"
#include "platform/locked_file.h"

namespace quorvan {

// What the entry at a shared name is to a run that follows only trusted links.
enum class entry_trust {
    not_link,      // the file itself
    trusted_link,  // a link of the running user or of the system's administrators
    planted,       // any other link, or an entry that cannot be looked at
    missing,       // nothing there
};

// A file found or made at the shared name, before its lock and checks.
struct shared_candidate {
    native_file file = no_file;
    bool created = false;       // made, complete and locked by this open
    bool through_link = false;  // made by writing through a trusted link to a missing file
    bool retry = false;         // the name changed meanwhile: start over
    shared_open_failure failure = shared_open_failure::unusable;  // no file and no retry: why
};

class shared_file_steps {
public:
    // Opens the existing shared file `name` as the rules allow, following only a trusted
    // link, or creates it holding the `size` bytes `initial`: complete and locked before
    // its name exists where the system can do that (`created`), else empty through a
    // trusted link to a missing file (`through_link`), which the protocol fills once the
    // lock is held.
    virtual shared_candidate open_or_create(const std::string& name, const std::uint8_t* initial,
                                            std::size_t size) const = 0;
    // Waits for the exclusive lock on `file`.  True also on a file system that has no
    // locks at all: the run goes on unguarded there, as a run alone in its directory would.
    virtual bool lock_exclusive(native_file file) const = 0;
    virtual entry_trust trust_of(const std::string& name) const = 0;
    // For owners_only: whether the regular file open as `file` is the running user's, made
    // owner-only now when it was not yet.
    virtual bool made_owners_only(native_file file) const = 0;

protected:
    shared_file_steps() = default;
    shared_file_steps(const shared_file_steps&) = default;
    shared_file_steps& operator=(const shared_file_steps&) = default;
    ~shared_file_steps() = default;
};

// Writes the `size` bytes `initial` into the new shared `file`, forced to the disk when
// `rules` ask for it.
bool fill_new(native_file file, const std::uint8_t* initial, std::size_t size, const shared_rules& rules);

}  // namespace quorvan
