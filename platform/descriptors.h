// Checked operations on open files (native_file: a POSIX descriptor, a Windows HANDLE,
// hence the namespace native_files) and names, shared by the plain files
// (platform/files.h) and the locked shared files (platform/locked_file.h); not installed.
// What only one system needs stays in its own header (descriptors_posix.h,
// descriptors_win32.h).
//
// Every call reports failure.  Interrupted and short transfers are retried, and so is a
// failed removal of a name this run made, once (remove_name); nothing else.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/files.h"

namespace quorvan::native_files {

// Bounds every loop that tries another private name or starts an open over; reached only
// if names keep changing under it.
inline constexpr int max_attempts = 1000;

// What the open `file` is; nullopt when the system cannot tell.
std::optional<file_facts> facts_of(native_file file);

// Closes `file` (if open) and sets it to no_file; false when the close reported an error.
bool close_checked(native_file& file);
bool truncate_fully(native_file file, std::uint64_t size);
// A second handle on the open `file`, sharing its position and its lock; no_file when
// the system refuses one.
native_file duplicate(native_file file);
// The current position; nullopt when it cannot be had (not a regular file).
std::optional<std::uint64_t> position_of(native_file file);
// Moves the current position to `offset` from the start.
bool seek_to(native_file file, std::uint64_t offset);
// Forces the data of `file`, and what it takes to read it back (its size), to the device.
// True also where the file has nothing to force (a pipe, a device, a file system without
// the call); false when the device reports a failed write.
bool force_data(native_file file);
// Opens the directory `path`, to force its entries with force_directory(); no_file on
// failure.
native_file open_directory(const std::string& path);
// Forces the entries of the directory open as `folder` (the names made, renamed or
// removed in it) to the device, then closes it; false when the device reports a failed
// write.
bool force_directory(native_file folder);
// Writes all `size` bytes at the current position, or at `offset` when it is not -1.
bool write_fully(native_file file, const std::uint8_t* data, std::size_t size, std::int64_t offset = -1);
// Reads up to `size` bytes, fewer only at the end of the file, from the current position
// or from `offset` when it is not -1.
read_result read_fully(native_file file, std::uint8_t* buffer, std::size_t size, std::int64_t offset = -1);
// As read_fully from the current position, but every read first waits until `file` has
// data, its end or an error, and meanwhile looks whether `abandoned` is set at least
// every `look_ms`: nullopt once it is.
std::optional<read_result> read_fully_watching(native_file file, std::uint8_t* buffer, std::size_t size,
                                               const std::atomic<bool>& abandoned, int look_ms);

// The directory of the absolute path `path`.
std::string parent_of(const std::string& path);

// The file `name` leads to, through any symbolic links; empty when it cannot be resolved
// (it does not exist, or a step of the resolution failed).
std::string resolved_path(const std::string& name);
// The identity of the file `name` leads to, through links or not; nullopt when there is none.
std::optional<file_identity> identity_of_name(const std::string& name, bool follow_links);

// Whether opening `name` and `other` for writing would create the same file (neither
// exists yet): the same place once folders (and on POSIX links) are resolved.
bool same_creation_place(const std::string& name, const std::string& other);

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
// One try of the system's removal of `path`; true when it is gone (also when it already
// was).
bool remove_once(const std::string& path);
// remove_name with `remove` as the system's removal, so that a test can make it fail.
bool remove_name_by(const std::string& path, bool (*remove)(const std::string& path));

// Has the system itself remove the new regular file `file` (opened with the right to
// delete it) should the process end, however it ends, before keep_new_file(); true when
// the system took that on.  A system without the means (POSIX, where the interruption's
// handler removes it) says false and does nothing.
bool remove_with_process(native_file file);
// Undoes remove_with_process(): from here the file outlives the process.
bool keep_new_file(native_file file);
// Gives the closed file `path` the place of `target`, in one step: whoever opens
// `target` finds either file whole.  On Windows the file keeps the attributes and the
// permissions of the one it replaces (ReplaceFileW).
bool put_in_place(const std::string& path, const std::string& target);

// Copies `size` bytes from the current position of `from` to that of `to` through a
// buffer of at most `piece` bytes, as copy_bytes does where the system cannot copy.
transfer_status copy_by_reading(input_file& from, output_file& to, std::uint64_t size, std::size_t piece);

// A new file under a private name: a short fixed prefix (".quorvan-") and a suffix unique
// to this process and attempt, in the directory of the file it is made for, so that it
// fits wherever that file fits.
struct private_file {
    native_file file = no_file;
    std::string path;
};

// What one exclusive creation of a private name gave: the new file, or no_file and
// whether that was because the name exists.
struct exclusive_creation {
    native_file file = no_file;
    bool name_taken = false;
};
// Creates a new file under the first private name beside `target` that is free, each
// name tried by `create`, which must make only a file that did not exist; no_file, with
// the system's error of the last try, when a try fails otherwise or every name is taken.
private_file create_private_by(const std::string& target,
                               const std::function<exclusive_creation(const std::string& path)>& create);

// The length of the folder part of `path`, up to and with its last separator; 0 when it
// has none.
std::size_t folder_length(const std::string& path);
// This process's number, unique among the running processes.
std::uint64_t process_id();

}  // namespace quorvan::native_files
