// Fully checked file access for the commands: an input read from its start, an output
// written from its start or made to replace a file, and the buffered copy between them.
//
// Every call reports failure; nothing is retried except interrupted and short transfers,
// and the removal of an output this run made, which is tried twice (remove_name).
// An output_file removes what it wrote unless commit() is reached, so that a failing
// command leaves no half-written file behind, and the same holds when a signal ends the
// process (platform/interrupt.h).  On Windows a new output is also marked for deletion
// until commit(), so that even a process ended outright leaves none of it.  It only ever
// removes a regular file whose content it claimed: never a device, a FIFO, or a file it
// opened and left alone.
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

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/interrupt.h"

namespace quorvan {

// An open file as the system hands it out: a descriptor on POSIX, a HANDLE on Windows.
// Only this layer looks inside; -1 is no file on both (INVALID_HANDLE_VALUE is -1).
using native_file = std::intptr_t;
inline constexpr native_file no_file = -1;

// Which file an open file is: the same numbers mean the same file, however named.  On
// POSIX the device and inode; on Windows the volume serial number and the file index.
struct file_identity {
    std::uint64_t device = 0;  // the file system that holds the file
    std::uint64_t number = 0;  // the file's number there, whatever its names
    bool operator==(const file_identity&) const = default;
};

// What opening a file tells of it.
struct file_facts {
    file_identity identity;
    bool regular = false;    // a regular file (not a pipe, a device, a directory)
    std::uint64_t size = 0;  // its size when regular
};

// Result of one read: the bytes obtained (fewer only at the end of the file), or failure.
struct read_result {
    std::size_t size = 0;
    bool ok = true;
};

// How a transfer between two files ended: which side stopped it, or the memory for its
// buffers could not be had.
enum class transfer_status { ok, read_failed, write_failed, no_memory };

class output_file;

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
    // As read(), but waits until there is data, the end or an error, and meanwhile looks
    // whether `abandoned` is set at least every `look_ms`, so that a reader of a pipe
    // whose writer stays open and quiet can still leave; nullopt when it did.
    std::optional<read_result> read_watching(std::uint8_t* buffer, std::size_t size,
                                             const std::atomic<bool>& abandoned, int look_ms);
    // Up to `size` bytes from `offset`, without moving the position (regular files only).
    read_result read_at(std::uint8_t* buffer, std::size_t size, std::uint64_t offset);
    file_identity identity() const { return identity_; }
    // A regular file can be read from anywhere, and its size() means something; anything
    // else (a pipe, a device) is read once, from its start to its end.
    bool is_regular() const { return regular_; }
    // The size when it was opened (regular files only).
    std::uint64_t size() const { return size_; }
    bool close();

private:
    friend transfer_status copy_bytes(input_file& from, output_file& to, std::uint64_t size);
    input_file(native_file file, const file_facts& facts);
    native_file file_ = no_file;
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

    output_file(output_file&& other) noexcept;
    output_file& operator=(output_file&& other) noexcept;
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;
    // Closes and, unless committed, discards (see discard()).
    ~output_file();

    file_identity identity() const { return identity_; }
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
    friend class locked_file;
    friend transfer_status copy_bytes(input_file& from, output_file& to, std::uint64_t size);
    output_file(native_file file, std::string name, const file_facts& facts, bool created);
    // Takes over `file`, open for writing on the file that `name` leads to (for the
    // shared files of platform/locked_file.h).  `created`: the file is new, so its
    // content is this command's from the start.  `lock`, when not no_file, holds a lock
    // that lasts as long as this object, past commit().
    static output_file adopt(native_file file, std::string name, const file_facts& facts, bool created,
                             native_file lock);
    // A file just opened or created (`created`) as an output, taking the place of
    // `replaces` at commit() when that is not empty; on failure closes it, and removes it
    // when `created`.
    static std::optional<output_file> as_output(native_file file, const std::string& name, bool created,
                                                std::string replaces = {});
    // The content is no longer this command's, nor removed on a signal; with `remove`, a
    // regular file whose content it was is removed first.
    void end_claim(bool remove);
    void end_lock();
    native_file file_ = no_file;
    native_file lock_ = no_file;
    std::string name_;
    std::string replaces_;  // the path the file takes at commit(); empty: it stays `name_`
    file_identity identity_{};
    bool owns_content_ = false;
    bool regular_ = false;
    // The system itself removes this new file should the process end before commit()
    // (native_files::remove_with_process), which commit() undoes.
    bool removed_with_process_ = false;
    interrupt_removal on_interrupt_;
};

// Copies `size` bytes from the current position of `from` to that of `to`, through the
// kernel where it can.  Fails on a read or write error, or when `from` ends early.
transfer_status copy_bytes(input_file& from, output_file& to, std::uint64_t size);

// Forces the entries of the folder that holds the file `name` leads to (through any
// symbolic links) to the disk: a name made or renamed there then outlives a power cut.
// False when the file or folder cannot be found, or the device reports a failed write.
bool force_folder_of(const std::string& name);

// Whether `name` is, or opening it for writing would create, the same file as `other`:
// the same identity when both exist, else the same place once directories and
// symbolic links are resolved.
bool names_same_file(const std::string& name, const std::string& other);

// Makes sure that no file the program opens can become its standard input, output or
// error: on POSIX a closed descriptor 0, 1 or 2 is taken by a placeholder that every read
// and write fails on, as on the closed one.  Called once, first thing; false when that
// cannot be done (the program then has no console and nowhere safe to open a file).
bool reserve_standard_streams();

}  // namespace quorvan
