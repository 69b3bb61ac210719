// Thin, fully checked POSIX file access for the commands.
//
// Every call reports failure; nothing is retried except interrupted and short transfers.
// An output_file removes what it wrote unless commit() is reached, so that a failing
// command leaves no half-written file behind.  It only ever removes a regular file that
// it created or truncated itself: never a device, FIFO, or a file it opened and left
// alone.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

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
    file_identity identity() const { return identity_; }
    int fd() const { return fd_; }
    bool close();

private:
    input_file(int fd, file_identity identity) : fd_(fd), identity_(identity) {}
    int fd_ = -1;
    file_identity identity_{};
};

enum class output_access { write_only, read_write };

class output_file {
public:
    // Opens `name` for writing, creating it when missing, but truncating nothing yet:
    // the caller first compares identity() with the files it must not destroy, then
    // calls truncate().  nullopt when the file can be neither opened nor created.
    static std::optional<output_file> open(const std::string& name, output_access access);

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
    // Closes the file, reporting any deferred write error; a file closed this way is kept.
    bool commit();
    // Closes the file and removes it if it is a regular file whose content is this
    // command's (created or truncated by it).
    void discard();
    // Keeps the file as it stands without reporting anything (an abandoned open that
    // changed nothing).
    void release();

private:
    output_file(int fd, std::string name, file_identity identity, bool created, bool regular)
        : fd_(fd), name_(std::move(name)), identity_(identity), owns_content_(created), regular_(regular) {}
    int fd_ = -1;
    std::string name_;
    file_identity identity_{};
    bool owns_content_ = false;
    bool regular_ = false;
};

// Writes `size` bytes to a new or truncated file `name` and closes it, all checked.
bool write_whole_file(const std::string& name, const std::uint8_t* data, std::size_t size);

}  // namespace quorvan
