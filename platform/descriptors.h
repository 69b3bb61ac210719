// Checked operations on raw descriptors and names, shared by the plain files
// (platform/files.h) and the locked shared files (platform/locked_file.h); not installed.
//
// Every call reports failure; interrupted and short transfers are retried, nothing else.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/files.h"

namespace quorvan::descriptors {

// As fopen creates files: the umask applies.
inline constexpr mode_t new_file_mode = 0666;
// Bounds every loop that tries another private name or starts an open over; reached only
// if names keep changing under it.
inline constexpr int max_attempts = 1000;

file_identity identity_of(const struct stat& st);

// Closes `fd` (if open) and sets it to -1; false when the close reported an error.
bool close_checked(int& fd);
bool truncate_fully(int fd, std::uint64_t size);
// Forces the data of the file open as `fd`, and what it takes to read it back (its size),
// to the device.  True also where the file has nothing to force (a pipe, a device, a file
// system without the call); false when the device reports a failed write.
bool force_data(int fd);
// Forces the entries of the directory `path` (the names made, renamed or removed in it)
// to the device; false when it cannot be opened or the device reports a failed write.
bool force_directory(const std::string& path);
// Writes all `size` bytes at the current position, or at `offset` when it is not -1.
bool write_fully(int fd, const std::uint8_t* data, std::size_t size, off_t offset = -1);
// Reads up to `size` bytes, fewer only at the end of the file, from the current position
// or from `offset` when it is not -1.
read_result read_fully(int fd, std::uint8_t* buffer, std::size_t size, off_t offset = -1);
// As read_fully from the current position, but every read first waits with poll until
// `fd` has data, its end or an error, looking every `look_ms` whether `abandoned` is set:
// nullopt once it is.
std::optional<read_result> read_fully_watching(int fd, std::uint8_t* buffer, std::size_t size,
                                               const std::atomic<bool>& abandoned, int look_ms);

// The file `name` leads to, through any symbolic links; empty when it cannot be resolved
// (it does not exist, or a step of the resolution failed).
std::string resolved_path(const std::string& name);

// The path that names the regular file `id` as `name` leads to it: `name` itself, or
// the target behind a symbolic link; empty when `name` no longer leads to that file.
std::string path_of_same(const std::string& name, file_identity id);
// Removes the directory entry that `name` leads to if it is the regular file `id`; false
// when it is that file and stays (see remove_name).
bool unlink_if_same(const std::string& name, file_identity id);
// Removes `path`, a name this run made; true once it is gone (also when it already was).
// A removal that fails is tried once more, as a network file system may fail one call
// and not the next; false when the name stays.
bool remove_name(const std::string& path);

// What create_through_dangling_link found and did.
struct link_creation {
    bool dangling = false;  // `name` is a symbolic link whose target does not exist
    bool refused = false;   // and `follow` refused its owner: nothing was created
    int fd = -1;            // otherwise the open, or -1 with errno
};
// When `name` is a symbolic link to a missing file and `follow` accepts the link's owner,
// opens it with `flags`, creating that file with `mode`: what writing through the link
// means.  Anything else under `name` is left untouched.
link_creation create_through_dangling_link(const std::string& name, int flags, mode_t mode,
                                           bool (*follow)(uid_t owner));

struct private_file {
    int fd = -1;
    std::string path;
};
// Creates a new file with `mode` under a private name in the directory of `target`: a
// short fixed prefix and a suffix unique to this process and attempt, so that it fits
// wherever `target` fits.  fd -1 with errno on failure.
private_file create_private_beside(const std::string& target, int flags, mode_t mode);

}  // namespace quorvan::descriptors
