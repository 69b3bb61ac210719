// Thin, fully checked POSIX file access for the commands: an input read from its start,
// an output written from its start.
//
// Every call reports failure; nothing is retried except interrupted and short transfers.
// An output_file removes what it wrote unless commit() is reached, so that a failing
// command leaves no half-written file behind, and the same holds when a signal ends the
// process (platform/interrupt.h).  It only ever removes a regular file whose content it
// claimed: never a device, a FIFO, or a file it opened and left alone.
//
// An existing output is written over in place and cut to its new length at the end, never
// emptied first: freeing and reallocating every block costs more than the write itself,
// and on ext4 an emptied file is flushed to disk in full when it is closed.
//
// Nothing is forced to disk unless asked (force_to_disk(), force_folder_of()), as cp forces
// nothing: a power cut may lose what was written since.  The one exception is a
// replacement, whose commit() is forced, because the file it replaces may be the only
// copy of its data.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/interrupt.h"

namespace quorvan {

// Device and inode of an open file: the same numbers mean the same file, however named.
struct file_identity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const file_identity&) const = default;
};

// Result of one read: the bytes obtained (fewer only at the end of the file), or failure.
struct read_result {
    std::size_t size = 0;
    bool ok = true;
};

// How a transfer between two files ended: which side stopped it, or the memory for its
// buffers could not be had.
enum class transfer_status { ok, read_failed, write_failed, no_memory };

class input_file {
public:
    // Opens an existing file for reading; nullopt when it cannot be opened.
    static std::optional<input_file> open(const std::string& name);

    input_file(input_file&& other) noexcept;
    input_file& operator=(input_file&& other) noexcept;
    input_file(const input_file&) = delete;
    input_file& operator=(const input_file&) = delete;
    ~input_file();

    // Fills `buffer` with up to `size` bytes; a short count means the end was reached.
    read_result read(std::uint8_t* buffer, std::size_t size);
    // As read(), but waits for data with poll, looking every `look_ms` whether `abandoned`
    // is set, so that a reader of a pipe whose writer stays open and quiet can still
    // leave; nullopt when it did.
    std::optional<read_result> read_watching(std::uint8_t* buffer, std::size_t size,
                                             const std::atomic<bool>& abandoned, int look_ms);
    // Up to `size` bytes from `offset`, without moving the position (regular files only).
    read_result read_at(std::uint8_t* buffer, std::size_t size, std::uint64_t offset);
    file_identity identity() const { return identity_; }
    int fd() const { return fd_; }
    // A regular file can be read from anywhere, and its size() means something; anything
    // else (a pipe, a device) is read once, from its start to its end.
    bool is_regular() const { return regular_; }
    // The size when it was opened (regular files only).
    std::uint64_t size() const { return size_; }
    bool close();

private:
    input_file(int fd, const struct stat& st);
    int fd_ = -1;
    file_identity identity_{};
    bool regular_ = false;
    std::uint64_t size_ = 0;
};

class output_file {
public:
    // Opens `name` for writing only (a FIFO whose reader leaves is then a failed write),
    // creating it when missing (through a symbolic link to a
    // missing file too), but changing nothing yet: the caller first compares identity()
    // with the files it must not destroy, then calls claim().  nullopt when the file can
    // be neither opened nor created.
    static std::optional<output_file> open(const std::string& name);
    // Creates `name` for reading and writing only if nothing exists under that name;
    // nullopt otherwise, having touched nothing.  Its content is this command's.
    static std::optional<output_file> create_new(const std::string& name);
    // For an output that is a regular file the command still reads: releases `existing`
    // unchanged and creates a new file with its mode under a private name beside the file
    // its name leads to.  commit() renames the new file over that one, so that the links
    // to it lead to the new content; on any failure the new file is removed and the old
    // one is left as it was.  Its content is this command's.  nullopt when it cannot be
    // created, or not with that mode.
    static std::optional<output_file> replacing(output_file existing);
    // Takes over `fd`, open for writing on the file that `name` leads to, whose status is
    // `st` (for the shared files of platform/locked_file.h).  `created`: the file is new, so
    // its content is this command's from the start.  `lock_fd`, when not -1, holds a lock
    // that lasts as long as this object, past commit().
    static output_file adopt(int fd, std::string name, const struct stat& st, bool created, int lock_fd);

    output_file(output_file&& other) noexcept;
    output_file& operator=(output_file&& other) noexcept;
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;
    // Closes and, unless committed, discards (see discard()).
    ~output_file();

    file_identity identity() const { return identity_; }
    int fd() const { return fd_; }
    bool is_regular() const { return regular_; }

    // From here on the content is this command's: written from the start, removed on
    // failure or on a signal, cut to what was written at commit().
    void claim();
    // Appends at the current position.
    bool write_all(const std::uint8_t* data, std::size_t size);
    // Goes back to the start of a regular file, to write its content again.
    bool rewind();
    // Forces what was written so far to the disk, so that a power cut from now on keeps
    // it; false when the device reports a failed write (which is a failed write).
    bool force_to_disk();
    // Cuts a claimed regular file to the bytes written, then closes it, reporting any
    // deferred write error; a file closed this way is kept.  A replacement is forced to
    // the disk, renamed over the file it replaces, and the folder forced after it: at
    // every moment of a power cut the name holds the old content or the new one, whole.
    bool commit();
    // Closes the file and removes it if it is a regular file whose content is this
    // command's.  Ends the lock.
    void discard();
    // Keeps the file as it stands without reporting anything (an abandoned open that
    // changed nothing).  Ends the lock.
    void release();

private:
    output_file(int fd, std::string name, const struct stat& st, bool created);
    // A new file under a private name beside `target`, with `mode`, that takes the place
    // of `target` at commit().
    static std::optional<output_file> create_beside(const std::string& target, mode_t mode);
    // The content is no longer this command's, nor removed on a signal; with `remove`, a
    // regular file whose content it was is removed first.
    void end_claim(bool remove);
    void end_lock();
    int fd_ = -1;
    int lock_fd_ = -1;
    std::string name_;
    std::string replaces_;  // the path the file takes at commit(); empty: it stays `name_`
    file_identity identity_{};
    bool owns_content_ = false;
    bool regular_ = false;
    interrupt_removal on_interrupt_;
};

// Copies `length` bytes from the current position of `from` to that of `to`, through the
// kernel where it can.  Fails on a read or write error, or when `from` ends early.
transfer_status copy_bytes(input_file& from, output_file& to, std::uint64_t length);

// Forces the entries of the folder that holds the file `name` leads to (through any
// symbolic links) to the disk: a name made or renamed there then outlives a power cut.
// False when the file or folder cannot be found, or the device reports a failed write.
bool force_folder_of(const std::string& name);

// Whether `name` is, or opening it for writing would create, the same file as `other`:
// the same device and inode when both exist, else the same place once directories and
// symbolic links are resolved.
bool names_same_file(const std::string& name, const std::string& other);

}  // namespace quorvan
