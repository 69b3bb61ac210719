#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/descriptors.h"
#include "platform/descriptors_posix.h"

namespace quorvan::native_files {
namespace {

file_identity identity_of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

std::optional<file_facts> facts_of(native_file file) {
    struct stat st {};
    if (fstat(fd_of(file), &st) != 0) {
        return std::nullopt;
    }
    const bool regular = S_ISREG(st.st_mode);
    return file_facts{identity_of(st), regular, regular ? static_cast<std::uint64_t>(st.st_size) : 0};
}

std::optional<file_identity> identity_of_name(const std::string& name, bool follow_links) {
    struct stat st {};
    if ((follow_links ? stat(name.c_str(), &st) : lstat(name.c_str(), &st)) != 0) {
        return std::nullopt;
    }
    return identity_of(st);
}

bool close_checked(native_file& file) {
    if (file < 0) {
        return true;
    }
    const int result = ::close(fd_of(file));
    file = no_file;
    // After EINTR Linux has already released the descriptor; the data may still be
    // unwritten, so it counts as a failure.
    return result == 0;
}

bool truncate_fully(native_file file, std::uint64_t size) {
    while (ftruncate(fd_of(file), static_cast<off_t>(size)) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

namespace {

// The force of `fd` by `sync` (fdatasync or fsync), retried when interrupted.  EINVAL
// and EROFS mean there is nothing that the device could be made to keep: a pipe, a
// device, a file system without the call, or one mounted read-only, where nothing was
// written.
bool force_with(int (*sync)(int), int fd) {
    while (sync(fd) != 0) {
        if (errno == EINTR) {
            continue;
        }
        return errno == EINVAL || errno == EROFS;
    }
    return true;
}

}  // namespace

bool force_data(native_file file) {
    return force_with(::fdatasync, fd_of(file));
}

native_file open_directory(const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool force_directory(native_file folder) {
    // A directory's entries are its metadata: fdatasync would not be enough.  Closing a
    // descriptor that wrote nothing reports nothing of the entries.
    const bool forced = force_with(::fsync, fd_of(folder));
    ::close(fd_of(folder));
    return forced;
}

native_file duplicate(native_file file) {
    return fcntl(fd_of(file), F_DUPFD_CLOEXEC, 0);
}

std::optional<std::uint64_t> position_of(native_file file) {
    const off_t at = lseek(fd_of(file), 0, SEEK_CUR);
    if (at < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(at);
}

bool seek_to(native_file file, std::uint64_t offset) {
    return lseek(fd_of(file), static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

bool write_fully(native_file file, const std::uint8_t* data, std::size_t size, std::int64_t offset) {
    const int fd = fd_of(file);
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

namespace {

// The loop of every read: `read_once(done, want)` reads up to `want` bytes into the
// buffer at `done` and returns what read(2) returns.  Interrupted reads are retried; the
// loop ends at the end of the file, at a failure, or with the buffer full.
template <typename ReadOnce>
read_result read_until_full(std::size_t size, const ReadOnce& read_once) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = read_once(done, std::min<std::size_t>(size - done, SSIZE_MAX));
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

// Waits until `fd` is readable, at its end or in error, looking every `look_ms` whether
// `abandoned` is set; false when it is.
bool wait_readable(int fd, const std::atomic<bool>& abandoned, int look_ms) {
    for (;;) {
        pollfd watched{fd, POLLIN, 0};
        const int ready = poll(&watched, 1, look_ms);
        if (abandoned.load()) {
            return false;
        }
        // A failed poll other than an interruption is left for the read to report.
        if (ready > 0 || (ready < 0 && errno != EINTR)) {
            return true;
        }
    }
}

}  // namespace

read_result read_fully(native_file file, std::uint8_t* buffer, std::size_t size, std::int64_t offset) {
    const int fd = fd_of(file);
    return read_until_full(size, [&](std::size_t done, std::size_t want) {
        return offset < 0 ? ::read(fd, buffer + done, want)
                          : ::pread(fd, buffer + done, want, offset + static_cast<off_t>(done));
    });
}

std::optional<read_result> read_fully_watching(native_file file, std::uint8_t* buffer, std::size_t size,
                                               const std::atomic<bool>& abandoned, int look_ms) {
    const int fd = fd_of(file);
    bool left = false;
    const read_result got = read_until_full(size, [&](std::size_t done, std::size_t want) -> ssize_t {
        if (!wait_readable(fd, abandoned, look_ms)) {
            left = true;
            errno = ECANCELED;
            return -1;
        }
        return ::read(fd, buffer + done, want);
    });
    if (left) {
        return std::nullopt;
    }
    return got;
}

std::string parent_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string resolved_path(const std::string& name) {
    char* resolved = realpath(name.c_str(), nullptr);
    if (resolved == nullptr) {
        return {};
    }
    std::string path(resolved);
    std::free(resolved);
    return path;
}

namespace {

// Where opening `name` for writing finds or creates its file: symbolic links of the last
// component followed as far as they lead, the directory resolved.  Empty when the
// directory cannot be resolved.
std::string creation_path(std::string name) {
    constexpr int max_links = 40;  // as the kernel's own bound on a path's links
    for (int i = 0; i < max_links; ++i) {
        char target[PATH_MAX];
        const ssize_t n = readlink(name.c_str(), target, sizeof target);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof target) {
            break;
        }
        const std::string link(target, static_cast<std::size_t>(n));
        const std::size_t slash = name.rfind('/');
        if (link.front() == '/' || slash == std::string::npos) {
            name = link;
        } else {
            name.resize(slash + 1);
            name += link;
        }
    }
    const std::size_t slash = name.rfind('/');
    const std::string directory =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : name.substr(0, slash));
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    char* resolved = realpath(directory.c_str(), nullptr);
    if (resolved == nullptr) {
        return {};
    }
    std::string path(resolved);
    std::free(resolved);
    return path + "/" + base;
}

}  // namespace

bool same_creation_place(const std::string& name, const std::string& other) {
    const std::string path = creation_path(name);
    return !path.empty() && path == creation_path(other);
}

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
    std::string target = resolved_path(name);
    if (lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && identity_of(st) == id) {
        return target;
    }
    return {};
}

bool remove_once(const std::string& path) {
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

bool remove_with_process(native_file /*file*/) {
    return false;
}

bool keep_new_file(native_file /*file*/) {
    return true;
}

bool put_in_place(const std::string& path, const std::string& target) {
    return ::rename(path.c_str(), target.c_str()) == 0;
}

link_creation create_through_dangling_link(const std::string& name, int flags, std::uint32_t mode,
                                           bool (*follow)(std::uint32_t owner)) {
    struct stat link {};
    struct stat target {};
    if (lstat(name.c_str(), &link) != 0 || !S_ISLNK(link.st_mode) || stat(name.c_str(), &target) == 0 ||
        errno != ENOENT) {
        return {};
    }
    if (!follow(link.st_uid)) {
        return {true, true};
    }
    // O_EXCL would refuse the link itself; without it the open follows the link and
    // creates its target.  Should the target appear meanwhile, it is opened as it is, as
    // any existing output would be.
    return {true, false, ::open(name.c_str(), flags | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode))};
}

std::size_t folder_length(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? 0 : slash + 1;
}

std::uint64_t process_id() {
    return static_cast<std::uint64_t>(getpid());
}

private_file create_private_beside(const std::string& target, int flags, std::uint32_t mode) {
    return create_private_by(target, [flags, mode](const std::string& path) {
        const int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
        return exclusive_creation{fd, fd < 0 && errno == EEXIST};
    });
}

}  // namespace quorvan::native_files
