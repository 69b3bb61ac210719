#include "posix/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

namespace quorvan {
namespace {

constexpr mode_t new_file_mode = 0666;  // as fopen creates files; the umask applies
// Bounds the starts-over of locked_file::open; reached only if the name keeps changing
// under it.
constexpr int max_lock_attempts = 1000;

file_identity identity_of(const struct stat& st) {
    return {st.st_dev, st.st_ino};
}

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

// The path that names the regular file `id` as `name` leads to it: `name` itself, or
// the target behind a symbolic link; empty when `name` no longer leads to that file.
std::string path_of_same(const std::string& name, file_identity id) {
    struct stat st {};
    if (lstat(name.c_str(), &st) != 0) {
        return {};
    }
    if (S_ISREG(st.st_mode) && identity_of(st) == id) {
        return name;
    }
    if (!S_ISLNK(st.st_mode)) {
        return {};
    }
    char* resolved = realpath(name.c_str(), nullptr);
    if (resolved == nullptr) {
        return {};
    }
    std::string target(resolved);
    std::free(resolved);
    if (lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && identity_of(st) == id) {
        return target;
    }
    return {};
}

// Removes the directory entry that `name` leads to if it is the regular file `id`.
void unlink_if_same(const std::string& name, file_identity id) {
    const std::string path = path_of_same(name, id);
    if (!path.empty()) {
        ::unlink(path.c_str());
    }
}

// Sets the file's length to `size`, retrying when a signal interrupts the call.
bool truncate_fully(int fd, std::uint64_t size) {
    while (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Writes all `size` bytes at the current position, or at `offset` when it is not -1.
bool write_fully(int fd, const std::uint8_t* data, std::size_t size, off_t offset = -1) {
    std::size_t done = 0;
    while (done < size) {
        const std::size_t want = std::min<std::size_t>(size - done, SSIZE_MAX);
        const ssize_t n = offset < 0 ? ::write(fd, data + done, want)
                                     : ::pwrite(fd, data + done, want, offset + static_cast<off_t>(done));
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

// Reads up to `size` bytes, fewer only at the end of the file, from the current position
// or from `offset` when it is not -1.
read_result read_fully(int fd, std::uint8_t* buffer, std::size_t size, off_t offset = -1) {
    std::size_t done = 0;
    while (done < size) {
        const std::size_t want = std::min<std::size_t>(size - done, SSIZE_MAX);
        const ssize_t n = offset < 0 ? ::read(fd, buffer + done, want)
                                     : ::pread(fd, buffer + done, want, offset + static_cast<off_t>(done));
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

// Waits for the exclusive lock.  A file system that has no locks at all lets the run go
// on unguarded, as a run alone in its directory would.
bool lock_exclusive(int fd) {
    while (flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) {
            continue;
        }
        return errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS;
    }
    return true;
}

// Creates `name` holding `initial` and locks it, in place.  For file systems where the
// file cannot be made under another name first; another run may then see it in the
// moment before the lock is held.
int create_in_place(const std::string& name, const std::uint8_t* initial, std::size_t size) {
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, new_file_mode);
    if (fd < 0) {
        return -1;
    }
    if (!lock_exclusive(fd) || !write_fully(fd, initial, size)) {
        const int saved = errno;
        ::unlink(name.c_str());  // this run's own, and never complete
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// Creates `name` holding `initial`, already locked through the returned descriptor when
// the name appears: the file is made and locked under a private name beside it, then
// linked to `name`, which fails rather than replace anything.  -1 with errno on failure
// (EEXIST: the name exists).
int create_locked(const std::string& name, const std::uint8_t* initial, std::size_t size) {
    // The private name must not outlive this call, so the signals that would end the
    // process wait until it is gone.
    interrupts_deferred no_interruption;
    std::string staging;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < max_lock_attempts; ++attempt) {
        staging = name + "." + std::to_string(getpid()) + "-" + std::to_string(attempt) + ".new";
        fd = ::open(staging.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, new_file_mode);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        return errno == ENAMETOOLONG ? create_in_place(name, initial, size) : -1;
    }
    bool ready = lock_exclusive(fd) && write_fully(fd, initial, size);
    int saved = errno;
    if (ready && ::link(staging.c_str(), name.c_str()) != 0) {
        ready = false;
        saved = errno;
    }
    ::unlink(staging.c_str());
    if (ready) {
        return fd;
    }
    ::close(fd);
    if (saved == EPERM || saved == EOPNOTSUPP || saved == EMLINK) {
        return create_in_place(name, initial, size);  // no hard links here
    }
    errno = saved;
    return -1;
}

bool is_symbolic_link(const std::string& name) {
    struct stat st {};
    return lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Whether `name` leads to the file open as `fd`, and that file's status.
bool still_named(int fd, const std::string& name, struct stat& st) {
    struct stat by_name {};
    return fstat(fd, &st) == 0 && stat(name.c_str(), &by_name) == 0 &&
           identity_of(st) == identity_of(by_name);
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
    return input_file(fd, st);
}

input_file::input_file(int fd, const struct stat& st)
    : fd_(fd),
      identity_(identity_of(st)),
      regular_(S_ISREG(st.st_mode)),
      size_(regular_ ? static_cast<std::uint64_t>(st.st_size) : 0) {}

input_file::input_file(input_file&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      identity_(other.identity_),
      regular_(other.regular_),
      size_(other.size_) {}

input_file& input_file::operator=(input_file&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        identity_ = other.identity_;
        regular_ = other.regular_;
        size_ = other.size_;
    }
    return *this;
}

input_file::~input_file() {
    close();
}

read_result input_file::read(std::uint8_t* buffer, std::size_t size) {
    return read_fully(fd_, buffer, size);
}

read_result input_file::read_at(std::uint8_t* buffer, std::size_t size, std::uint64_t offset) {
    return read_fully(fd_, buffer, size, static_cast<off_t>(offset));
}

bool input_file::close() {
    return close_checked(fd_);
}

namespace {

struct opened_fd {
    int fd = -1;
    bool readable = false;
};

// The first of `access_modes` that opens the existing `name`; fd -1 with errno (ENOENT:
// there is no such file) when none does.
opened_fd open_existing(const std::string& name, std::initializer_list<int> access_modes) {
    for (const int mode : access_modes) {
        const int fd = ::open(name.c_str(), mode | O_CLOEXEC);
        if (fd >= 0) {
            return {fd, mode != O_WRONLY};
        }
        if (errno == ENOENT) {
            break;
        }
    }
    return {};
}

}  // namespace

std::optional<locked_file> locked_file::open(const std::string& name, std::initializer_list<int> access_modes,
                                             const std::uint8_t* initial, std::size_t initial_size) {
    for (int attempt = 0; attempt < max_lock_attempts; ++attempt) {
        opened_fd file = open_existing(name, access_modes);
        bool created = false;
        bool through_link = false;
        if (file.fd < 0) {
            if (errno != ENOENT) {
                return std::nullopt;
            }
            file = {create_locked(name, initial, initial_size), true};
            created = file.fd >= 0;
            if (file.fd < 0 && errno == EEXIST) {
                if (!is_symbolic_link(name)) {
                    continue;  // another run made it first: wait for that one
                }
                // A link to a missing file: writing through it creates the target, which
                // cannot be prepared under another name first.
                file.fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, new_file_mode);
                through_link = true;
            }
            if (file.fd < 0) {
                return std::nullopt;
            }
        }
        if (!created && !lock_exclusive(file.fd)) {
            const int saved = errno;
            ::close(file.fd);
            errno = saved;
            return std::nullopt;
        }
        struct stat st {};
        if (!still_named(file.fd, name, st)) {
            ::close(file.fd);
            continue;
        }
        if (through_link && st.st_size == 0) {
            if (!write_fully(file.fd, initial, initial_size)) {
                ::close(file.fd);
                return std::nullopt;
            }
            created = true;
        }
        return locked_file(file.fd, created, file.readable, st);
    }
    errno = EAGAIN;
    return std::nullopt;
}

locked_file::locked_file(int fd, bool created, bool readable, const struct stat& st)
    : fd_(fd),
      created_(created),
      readable_(readable),
      regular_(S_ISREG(st.st_mode)),
      identity_(identity_of(st)) {}

locked_file::locked_file(locked_file&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      created_(other.created_),
      readable_(other.readable_),
      regular_(other.regular_),
      identity_(other.identity_) {}

locked_file& locked_file::operator=(locked_file&& other) noexcept {
    if (this != &other) {
        close_checked(fd_);
        fd_ = std::exchange(other.fd_, -1);
        created_ = other.created_;
        readable_ = other.readable_;
        regular_ = other.regular_;
        identity_ = other.identity_;
    }
    return *this;
}

locked_file::~locked_file() {
    close_checked(fd_);
}

read_result locked_file::read_front(std::uint8_t* buffer, std::size_t size) {
    return read_fully(fd_, buffer, size, 0);
}

bool locked_file::rewrite(const std::uint8_t* data, std::size_t size) {
    if (!write_fully(fd_, data, size, 0)) {
        return false;
    }
    return truncate_fully(fd_, size);
}

int locked_file::take_fd() {
    return std::exchange(fd_, -1);
}

std::optional<output_file> output_file::open(const std::string& name, output_access access) {
    const int flags = (access == output_access::read_write ? O_RDWR : O_WRONLY) | O_CLOEXEC;
    bool created = true;
    int fd = ::open(name.c_str(), flags | O_CREAT | O_EXCL, new_file_mode);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = ::open(name.c_str(), flags);
        if (fd < 0 && errno == ENOENT) {
            // The name exists but what it names does not: a symbolic link to a missing
            // file.  Writing through the link creates that file.
            created = true;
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

std::optional<output_file> output_file::create_new(const std::string& name) {
    const int fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC | O_CREAT | O_EXCL, new_file_mode);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        ::close(fd);
        ::unlink(name.c_str());
        return std::nullopt;
    }
    return output_file(fd, name, identity_of(st), true, S_ISREG(st.st_mode));
}

std::optional<output_file> output_file::create_beside(const std::string& target, mode_t mode) {
    for (int attempt = 0; attempt < max_lock_attempts; ++attempt) {
        const std::string name =
            target + "." + std::to_string(getpid()) + "-" + std::to_string(attempt) + ".part";
        auto file = create_new(name);
        if (file) {
            fchmod(file->fd_, mode & 07777);  // best effort: the mode of the file it replaces
            return file;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    return std::nullopt;
}

std::optional<output_file> output_file::open_locked(const std::string& name) {
    auto locked = locked_file::open(name, {O_RDWR});
    if (!locked) {
        return std::nullopt;
    }
    output_file file(locked->take_fd(), name, locked->identity(), locked->created(), locked->is_regular());
    // The lock lives in the open file description, which a duplicate shares: it outlasts
    // the close in commit().
    file.lock_fd_ = fcntl(file.fd_, F_DUPFD_CLOEXEC, 0);
    if (file.lock_fd_ < 0) {
        return std::nullopt;  // `file` removes what it created
    }
    return file;
}

output_file::output_file(int fd, std::string name, file_identity identity, bool created, bool regular)
    : fd_(fd), name_(std::move(name)), identity_(identity), regular_(regular) {
    if (created) {
        take_content();
    }
}

output_file::output_file(output_file&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      name_(std::move(other.name_)),
      identity_(other.identity_),
      owns_content_(std::exchange(other.owns_content_, false)),
      regular_(other.regular_),
      on_interrupt_(std::move(other.on_interrupt_)) {}

output_file& output_file::operator=(output_file&& other) noexcept {
    if (this != &other) {
        discard();
        fd_ = std::exchange(other.fd_, -1);
        lock_fd_ = std::exchange(other.lock_fd_, -1);
        name_ = std::move(other.name_);
        identity_ = other.identity_;
        owns_content_ = std::exchange(other.owns_content_, false);
        regular_ = other.regular_;
        on_interrupt_ = std::move(other.on_interrupt_);
    }
    return *this;
}

output_file::~output_file() {
    discard();
}

void output_file::take_content() {
    owns_content_ = true;
    if (regular_ && fd_ >= 0) {
        on_interrupt_ = interrupt_removal(path_of_same(name_, identity_), identity_.device, identity_.inode);
    }
}

void output_file::end_lock() {
    close_checked(lock_fd_);
}

bool output_file::truncate() {
    // Emptied and registered for removal as one step: a signal in between would leave
    // the user an empty file, or remove one whose content was still there.
    interrupts_deferred no_interruption;
    // An empty file is left alone: on ext4 a truncation to zero makes the close flush the
    // whole new content to disk, a cost of its own on every large file.
    struct stat st {};
    const bool empty = regular_ && fstat(fd_, &st) == 0 && st.st_size == 0;
    if (regular_ && !empty && !truncate_fully(fd_, 0)) {
        return false;
    }
    if (!owns_content_) {
        take_content();
    }
    return true;
}

bool output_file::write_all(const std::uint8_t* data, std::size_t size) {
    return write_fully(fd_, data, size);
}

bool output_file::cut_to(std::uint64_t size) {
    if (!regular_ || !owns_content_) {
        return false;
    }
    return truncate_fully(fd_, size);
}

bool output_file::commit() {
    return finish(nullptr);
}

bool output_file::commit_replacing(const std::string& target) {
    return finish(&target);
}

bool output_file::finish(const std::string* target) {
    // A signal now must find the file either still removable or already kept.
    interrupts_deferred no_interruption;
    const bool done =
        close_checked(fd_) && (target == nullptr || ::rename(name_.c_str(), target->c_str()) == 0);
    if (!done && owns_content_ && regular_) {
        unlink_if_same(name_, identity_);
    }
    owns_content_ = false;
    on_interrupt_.withdraw();
    return done;
}

void output_file::discard() {
    const bool was_open = fd_ >= 0;
    close_checked(fd_);
    if (was_open && owns_content_ && regular_) {
        unlink_if_same(name_, identity_);
    }
    owns_content_ = false;
    on_interrupt_.withdraw();
    end_lock();
}

void output_file::release() {
    owns_content_ = false;
    on_interrupt_.withdraw();
    close_checked(fd_);
    end_lock();
}

transfer_status copy_bytes(input_file& from, output_file& to, std::uint64_t length) {
    // The kernel copies between files without the data passing through this process;
    // where it cannot (another file system, a pipe or device), plain reads and writes
    // carry on from the same positions.
    constexpr std::size_t piece = std::size_t{4} << 20;
    while (length > 0) {
        const std::size_t want = length < piece ? static_cast<std::size_t>(length) : piece;
        const ssize_t n = copy_file_range(from.fd(), nullptr, to.fd(), nullptr, want, 0);
        if (n > 0) {
            length -= static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0) {
            return transfer_status::read_failed;  // the source ended early
        }
        if (errno == EINTR) {
            continue;
        }
        break;  // a failed call moved nothing; the plain path below names the failing side
    }
    if (length == 0) {
        return transfer_status::ok;
    }
    const std::size_t buffer_size = static_cast<std::size_t>(std::min<std::uint64_t>(length, piece));
    const std::unique_ptr<std::uint8_t[]> data(new (std::nothrow) std::uint8_t[buffer_size]);
    if (!data) {
        return transfer_status::no_memory;
    }
    while (length > 0) {
        const std::size_t want = length < buffer_size ? static_cast<std::size_t>(length) : buffer_size;
        const read_result got = from.read(data.get(), want);
        if (!got.ok || got.size < want) {
            return transfer_status::read_failed;
        }
        if (!to.write_all(data.get(), want)) {
            return transfer_status::write_failed;
        }
        length -= want;
    }
    return transfer_status::ok;
}

}  // namespace quorvan
