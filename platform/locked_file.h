// Files with a fixed name in a directory that every run shares (which files, and the
// rules for each, are the caller's: filecrypt/command_files.h).  So:
//
// - Runs take turns: a file is held under an exclusive lock (flock on POSIX, LockFileEx
//   on Windows) from its open until it is closed, and a new one enters the directory
//   already locked and complete, so that no other run ever sees it half made.
// - Nothing planted there is followed: the directory may be one that other users can
//   write to.  A symbolic link (on Windows any reparse point: a symbolic link, a
//   junction) is followed only when it belongs to the running user or to root (on
//   Windows: SYSTEM or the Administrators group), so that a link the user made to a RAM
//   disk, say, keeps working; any other is refused, its target untouched.
// - "Missing" means the name does not exist and nothing else: a file that
//   exists but cannot be opened is reported, never taken for a fresh start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/files.h"

namespace quorvan {

// How one shared file is opened and made.
struct shared_rules {
    // An existing file that cannot be opened for reading and writing is opened for
    // reading alone when the system grants that (rewriting it then fails).
    bool read_only_fallback = false;
    // A missing file is created owner-only (mode 0600; on Windows a protected DACL that
    // grants the running user alone), an existing regular file of another user is
    // refused, and one of the running user's is made owner-only before it is handed out.
    // Otherwise a file is created as fopen creates one (mode 0666 less the umask; on
    // Windows the folder's inherited permissions).
    bool owners_only = false;
    // A missing file's content is forced to the disk before its name is made, so that a
    // power cut never leaves the name on an empty or short file.  Where the file cannot
    // be made under another name first (a symbolic link to a missing file, a file
    // system without hard links or a no-replace rename), it is forced right after.
    bool content_before_name = false;
};

// Why a shared file could not be had.
enum class shared_open_failure {
    unusable,       // it exists but cannot be opened, or is a link or file refused above
    not_creatable,  // it is missing and cannot be created
};

struct shared_open_result;
class shared_file_steps;

class locked_file {
public:
    // Opens the shared file `name` and waits until no other process holds its lock.  A
    // missing one is created holding `initial`; created() then tells.  If, once the lock
    // is held, `name` no longer leads to the file (the previous holder removed it), the
    // open starts over.  On a file system without locks the file is used unguarded.
    static shared_open_result open(const std::string& name, const shared_rules& rules,
                                   const std::uint8_t* initial = nullptr, std::size_t initial_size = 0);

    locked_file(locked_file&& other) noexcept;
    locked_file& operator=(locked_file&& other) noexcept;
    locked_file(const locked_file&) = delete;
    locked_file& operator=(const locked_file&) = delete;
    ~locked_file();

    bool created() const { return created_; }
    file_identity identity() const { return facts_.identity; }

    // Reads up to `size` bytes from the start of the file; a short count means it ended.
    read_result read_front(std::uint8_t* buffer, std::size_t size);
    // Makes the file hold exactly `size` bytes `data`.  The new bytes go over the old
    // ones before the file is cut, so it is never left shorter than either content.
    bool rewrite(const std::uint8_t* data, std::size_t size);
    // Forces the content to the disk, so that a power cut from now on keeps it; false
    // when the device reports a failed write.  A new file's name is not forced with it
    // (force_folder_of() in platform/files.h).
    bool force_to_disk();
    // Closes the file, ending the lock; false when the close reported an error (a
    // network file system reports failed writes there).
    bool close();
    // This file as an output named `name`, holding the lock for as long as it lives.
    output_file into_output(const std::string& name) &&;

private:
    locked_file(native_file file, bool created, const file_facts& facts);
    // The opening protocol, the same on every system, over the system's `steps`
    // (platform/locked_file_steps.h).
    static shared_open_result open_with(const std::string& name, const shared_rules& rules,
                                        const std::uint8_t* initial, std::size_t initial_size,
                                        const shared_file_steps& steps);
    native_file file_ = no_file;
    bool created_ = false;
    file_facts facts_{};
};

struct shared_open_result {
    std::optional<locked_file> file;
    shared_open_failure failure = shared_open_failure::unusable;  // when `file` is empty
};

}  // namespace quorvan
