// Thin, fully checked POSIX file access for the commands.
//
// Every call reports failure; nothing is retried except interrupted and short transfers.
// An output_file removes what it wrote unless commit() is reached, so that a failing
// command leaves no half-written file behind, and the same holds when SIGINT, SIGTERM or
// SIGHUP ends the process (posix/interrupt.h).  It only ever removes a regular file
// that it created or truncated itself: never a device, FIFO, or a file it opened and left
// alone.
//
// Files with a fixed name in the working directory ("iv.bin", "counter.bin",
// "temp.bin") are shared by every run there; runs take turns on them through exclusive
// advisory locks (flock), see locked_file.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "posix/interrupt.h"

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

// A descriptor holding an exclusive advisory lock (flock) on its file until it is closed.
// Every run that opens one of the shared files through this class waits its turn.
class locked_file {
public:
    // Opens `name` and waits until no other process holds its lock.  An existing file is
    // opened with the first of `access_modes` (O_RDWR, O_RDONLY, O_WRONLY) that the system
    // grants.  A missing one is created for reading and writing, holding `initial`, and
    // enters the directory already locked, so that no other run ever sees it half made;
    // created() then tells.  If, once the lock is held, `name` no longer leads to the file
    // (the previous holder removed it), the open starts over.  nullopt, with errno set,
    // when the file can be neither opened nor created.  On a file system without locks
    // the file is used unguarded.
    static std::optional<locked_file> open(const std::string& name, std::initializer_list<int> access_modes,
                                           const std::uint8_t* initial = nullptr,
                                           std::size_t initial_size = 0);

    locked_file(locked_file&& other) noexcept;
    locked_file& operator=(locked_file&& other) noexcept;
    locked_file(const locked_file&) = delete;
    locked_file& operator=(const locked_file&) = delete;
    ~locked_file();

    int fd() const { return fd_; }
    bool created() const { return created_; }
    bool readable() const { return readable_; }
    file_identity identity() const { return identity_; }
    bool is_regular() const { return regular_; }

    // Reads up to `size` bytes from the start of the file; a short count means it ended.
    read_result read_front(std::uint8_t* buffer, std::size_t size);
    // Makes the file hold exactly `size` bytes `data`.  The new bytes go over the old
    // ones before the file is cut, so it is never left shorter than either content.
    bool rewrite(const std::uint8_t* data, std::size_t size);
    // Hands the descriptor, and with it the lock, to the caller.
    int take_fd();

private:
    locked_file(int fd, bool created, bool readable, const struct stat& st);
    int fd_ = -1;
    bool created_ = false;
    bool readable_ = false;
    bool regular_ = false;
    file_identity identity_{};
};

enum class output_access { write_only, read_write };

class output_file {
public:
    // Opens `name` for writing, creating it when missing, but truncating nothing yet:
    // the caller first compares identity() with the files it must not destroy, then
    // calls truncate().  nullopt when the file can be neither opened nor created.
    static std::optional<output_file> open(const std::string& name, output_access access);
    // As open(name, read_write), but holding name's lock (see locked_file) from before
    // anything can be changed until this object goes: commit() keeps the lock, so the
    // committed content stays this run's while it reads it back.
    static std::optional<output_file> open_locked(const std::string& name);
    // Creates `name` for reading and writing only if nothing exists under that name;
    // nullopt otherwise, having touched nothing.
    static std::optional<output_file> create_new(const std::string& name);
    // Creates a new file under a private name beside `target`, with `mode`, to take the
    // place of `target` through commit_replacing().
    static std::optional<output_file> create_beside(const std::string& target, mode_t mode);

    output_file(output_file&& other) noexcept;
    output_file& operator=(output_file&& other) noexcept;
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;
    // Closes and, unless committed, discards (see discard()).
    ~output_file();

    file_identity identity() const { return identity_; }
    const std::string& name() const { return name_; }
    int fd() const { return fd_; }
    bool is_regular() const { return regular_; }

    // Empties a regular file (other kinds have nothing to empty).  From here on the
    // content is this command's and is removed on failure.
    bool truncate();
    bool write_all(const std::uint8_t* data, std::size_t size);
    // Shortens a regular file this command created to `size` bytes.
    bool cut_to(std::uint64_t size);
    // Closes the file, reporting any deferred write error; a file closed this way is kept.
    bool commit();
    // As commit(), then renames the file to `target`, replacing what is there; on any
    // failure the file is removed and `target` is left as it was.
    bool commit_replacing(const std::string& target);
    // Closes the file and removes it if it is a regular file whose content is this
    // command's (created or truncated by it).  Ends the lock.
    void discard();
    // Keeps the file as it stands without reporting anything (an abandoned open that
    // changed nothing).  Ends the lock.
    void release();

private:
    output_file(int fd, std::string name, file_identity identity, bool created, bool regular);
    // From here on the content is this command's: removed on failure or on a signal.
    void take_content();
    // Closes the file and, with a target, renames it there; removes it on failure.
    bool finish(const std::string* target);
    void end_lock();
    int fd_ = -1;
    int lock_fd_ = -1;  // a duplicate of fd_ made by open_locked; it alone holds the lock
    std::string name_;
    file_identity identity_{};
    bool owns_content_ = false;
    bool regular_ = false;
    interrupt_removal on_interrupt_;
};

// Copies `length` bytes from the current position of `from` to that of `to`, through the
// kernel where it can.  Fails on a read or write error, or when `from` ends early.
transfer_status copy_bytes(input_file& from, output_file& to, std::uint64_t length);

}  // namespace quorvan
