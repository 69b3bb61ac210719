#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "platform/descriptors.h"
#include "platform/descriptors_posix.h"
#include "platform/files.h"

namespace quorvan {

using native_files::close_checked;

std::optional<input_file> input_file::open(const std::string& name) {
    native_file fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    const std::optional<file_facts> facts = native_files::facts_of(fd);
    if (!facts) {
        close_checked(fd);
        return std::nullopt;
    }
    return input_file(fd, *facts);
}

namespace {

// Opens the file `name` for an output, `created` telling whether this open made it.
// no_file with errno on failure.
native_file open_for_output(const std::string& name, int flags, bool& created) {
    created = true;
    native_file fd = ::open(name.c_str(), flags | O_CREAT | O_EXCL, native_files::new_file_mode);
    if (fd >= 0 || errno != EEXIST) {
        return fd;
    }
    created = false;
    fd = ::open(name.c_str(), flags);
    if (fd >= 0 || errno != ENOENT) {
        return fd;
    }
    // The user named the output: a link leads wherever its owner made it lead.
    const native_files::link_creation through = native_files::create_through_dangling_link(
        name, flags, native_files::new_file_mode, [](uid_t) { return true; });
    created = through.dangling;
    return through.fd;
}

}  // namespace

std::optional<output_file> output_file::open(const std::string& name) {
    const int flags = O_WRONLY | O_CLOEXEC;
    bool created = false;
    const native_file fd = open_for_output(name, flags, created);
    if (fd < 0) {
        return std::nullopt;
    }
    return as_output(fd, name, created);
}

std::optional<output_file> output_file::create_new(const std::string& name) {
    const native_file fd =
        ::open(name.c_str(), O_RDWR | O_CLOEXEC | O_CREAT | O_EXCL, native_files::new_file_mode);
    if (fd < 0) {
        return std::nullopt;
    }
    return as_output(fd, name, true);
}

std::optional<output_file> output_file::replacing(output_file existing) {
    struct stat st {};
    const bool mode_known = fstat(native_files::fd_of(existing.file_), &st) == 0;
    existing.release();
    // Beside the file itself, or not at all: beside a link, the rename would replace the
    // link and leave the file it leads to as it was.
    const std::string target = native_files::resolved_path(existing.name_);
    if (!mode_known || target.empty()) {
        return std::nullopt;
    }
    // The private name must not outlive a signal: it is registered for removal before a
    // signal can end the process with it in place.
    interrupts_deferred no_interruption;
    native_files::private_file file = native_files::create_private_beside(target, O_RDWR, 0600);
    if (file.file < 0) {
        return std::nullopt;
    }
    // The replacement takes the mode of the file it replaces, or is not made.
    if (fchmod(native_files::fd_of(file.file), st.st_mode & 07777) != 0) {
        close_checked(file.file);
        native_files::remove_name(file.path);
        return std::nullopt;
    }
    return as_output(file.file, file.path, true, target);
}

transfer_status copy_bytes(input_file& from, output_file& to, std::uint64_t size) {
    // The kernel copies between files without the data passing through this process;
    // where it cannot (another file system, a pipe or device), plain reads and writes
    // carry on from the same positions.
    constexpr std::size_t piece = std::size_t{4} << 20;
    while (size > 0) {
        const std::size_t want = size < piece ? static_cast<std::size_t>(size) : piece;
        const ssize_t n = copy_file_range(native_files::fd_of(from.file_), nullptr,
                                          native_files::fd_of(to.file_), nullptr, want, 0);
        if (n > 0) {
            size -= static_cast<std::uint64_t>(n);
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
    if (size == 0) {
        return transfer_status::ok;
    }
    return native_files::copy_by_reading(from, to, size, piece);
}

bool reserve_standard_streams() {
    // Each closed one gets a descriptor that opens nothing readable or writable (O_PATH),
    // so every read and write on it still fails with EBADF as on the closed one, and a
    // line lost that way is noticed like any other.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // The lower numbers are all taken by now, so this one is the lowest free.
        const int placeholder = ::open("/", O_PATH | O_CLOEXEC);
        if (placeholder != fd) {
            return false;
        }
    }
    return true;
}

}  // namespace quorvan
