/*
 * Wraps POSIX descriptors in move-only owners that continue interrupted and short transfers and
 * report failure through their results. Identity is taken from the open descriptor, so it
 * describes the file actually held, whatever its name leads to later. An output goes through open,
 * identity check, truncate, writes and commit, while owns_content_ tracks whether the file may be
 * removed. If neither commit() nor release() is reached, the destructor closes the file and
 * unlinks it when it is owned and regular.
 */
#include "filecrypt/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

namespace quorvan {
namespace {

constexpr mode_t new_file_mode = 0666;  // as fopen creates files; the umask applies

file_identity identity_of(const struct stat& st) {
    return {st.st_dev, st.st_ino};
}

// Sets `fd` to -1 whatever close() returns, because the system may reuse the number for another
// file. A second call then does nothing and succeeds, which lets destructors run after an explicit
// close.
bool close_checked(int& fd) {
    if (fd < 0) {
        return true;
    }
    const int result = ::close(fd);
    fd = -1;
    // After EINTR Linux has already released the descriptor; the data may still be
    // unwritten, so it counts as a failure.
    return result == 0;
}

// Removes the directory entry `name` if it (or, behind a symbolic link, its target)
// is the regular file `id`.
void unlink_if_same(const std::string& name, file_identity id) {
    // The name may lead to another file by now, so the entry is looked up again and compared with
    // `id` before it is removed.
    struct stat st {};
    if (lstat(name.c_str(), &st) != 0) {
        return;
    }
    if (S_ISREG(st.st_mode) && identity_of(st) == id) {
        ::unlink(name.c_str());
        return;
    }
    if (!S_ISLNK(st.st_mode)) {
        return;
    }
    // For a symbolic link the target is removed and the link stays. realpath allocates the path,
    // so it is freed below; a dangling link gives null and nothing is removed.
    char* resolved = realpath(name.c_str(), nullptr);
    if (resolved == nullptr) {
        return;
    }
    if (lstat(resolved, &st) == 0 && S_ISREG(st.st_mode) && identity_of(st) == id) {
        ::unlink(resolved);
    }
    std::free(resolved);
}

bool write_fully(int fd, const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        // Capped because the result of a larger request is not portably defined. A short write
        // advances `done`, and the next round sends the rest.
        const ssize_t n = ::write(fd, data + done, std::min<std::size_t>(size - done, SSIZE_MAX));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::optional<input_file> input_file::open(const std::string& name) {
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    return input_file(fd, identity_of(st));
}

input_file::input_file(input_file&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), identity_(other.identity_) {}

input_file& input_file::operator=(input_file&& other) noexcept {
    // Without this test, self-assignment would close the descriptor it is about to take over.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        identity_ = other.identity_;
    }
    return *this;
}

input_file::~input_file() {
    close();
}

// Loops until the buffer is full or the end is reached, so that callers may take a short count as
// the end. A pipe that delivers 4 and then 6 of 10 bytes gives 10, not 4.
read_result input_file::read(std::uint8_t* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd_, buffer + done, std::min<std::size_t>(size - done, SSIZE_MAX));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return {done, false};
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return {done, true};
}

bool input_file::close() {
    return close_checked(fd_);
}

std::optional<output_file> output_file::open(const std::string& name, output_access access) {
    const int flags = (access == output_access::read_write ? O_RDWR : O_WRONLY) | O_CLOEXEC;
    bool created = true;
    // O_EXCL makes the system tell a new file from an existing one in a single step; `created`
    // then decides whether the file may be removed before truncate() is called.
    int fd = ::open(name.c_str(), flags | O_CREAT | O_EXCL, new_file_mode);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = ::open(name.c_str(), flags);
        if (fd < 0 && errno == ENOENT) {
            // The name exists but what it names does not: a symbolic link to a missing
            // file.  Writing through the link creates that file.
            created = true;
            // Without O_EXCL, which refuses a symbolic link even when its target is missing.
            fd = ::open(name.c_str(), flags | O_CREAT, new_file_mode);
        }
    }
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    return output_file(fd, name, identity_of(st), created, S_ISREG(st.st_mode));
}

output_file::output_file(output_file&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      identity_(other.identity_),
      owns_content_(std::exchange(other.owns_content_, false)),
      regular_(other.regular_) {}

output_file& output_file::operator=(output_file&& other) noexcept {
    if (this != &other) {
        // The file held so far is given up as in the destructor: if uncommitted and owned, it is
        // removed.
        discard();
        fd_ = std::exchange(other.fd_, -1);
        name_ = std::move(other.name_);
        identity_ = other.identity_;
        owns_content_ = std::exchange(other.owns_content_, false);
        regular_ = other.regular_;
    }
    return *this;
}

output_file::~output_file() {
    discard();
}

bool output_file::truncate() {
    if (regular_) {
        while (ftruncate(fd_, 0) != 0) {
            if (errno != EINTR) {
                return false;
            }
        }
    }
    // Set only after ftruncate succeeds, so an existing file that could not be emptied is not
    // removed.
    owns_content_ = true;
    return true;
}

bool output_file::write_all(const std::uint8_t* data, std::size_t size) {
    return write_fully(fd_, data, size);
}

bool output_file::commit() {
    const bool closed = close_checked(fd_);
    // A failed close may mean lost data, so the file is removed rather than kept incomplete.
    // Clearing ownership afterwards leaves the destructor nothing to do.
    if (!closed && owns_content_ && regular_) {
        unlink_if_same(name_, identity_);
    }
    owns_content_ = false;
    return closed;
}

void output_file::discard() {
    // Noted before the close resets fd_. A committed, released or moved-from object has no open
    // descriptor and so removes nothing.
    const bool was_open = fd_ >= 0;
    close_checked(fd_);
    if (was_open && owns_content_ && regular_) {
        unlink_if_same(name_, identity_);
    }
    owns_content_ = false;
}

void output_file::release() {
    // Ownership goes without an unlink, so a file that open() has just created stays behind,
    // empty.
    owns_content_ = false;
    close_checked(fd_);
}

bool write_whole_file(const std::string& name, const std::uint8_t* data, std::size_t size) {
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, new_file_mode);
    if (fd < 0) {
        return false;
    }
    const bool written = write_fully(fd, data, size);
    // The close comes first in the expression so that it runs even when the write failed.
    return close_checked(fd) && written;
}

}  // namespace quorvan
