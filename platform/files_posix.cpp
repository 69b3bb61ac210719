#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

#include "platform/descriptors.h"
#include "platform/descriptors_posix.h"
#include "platform/files.h"

namespace quorvan {

using descriptors::close_checked;

std::optional<input_file> input_file::open(const std::string& name) {
    native_file fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    const std::optional<file_facts> facts = descriptors::facts_of(fd);
    if (!facts) {
        close_checked(fd);
        return std::nullopt;
    }
    return input_file(fd, *facts);
}

input_file::input_file(native_file file, const file_facts& facts)
    : file_(file), identity_(facts.identity), regular_(facts.regular), size_(facts.size) {}

input_file::input_file(input_file&& other) noexcept
    : file_(std::exchange(other.file_, no_file)),
      identity_(other.identity_),
      regular_(other.regular_),
      size_(other.size_) {}

input_file& input_file::operator=(input_file&& other) noexcept {
    if (this != &other) {
        close();
        file_ = std::exchange(other.file_, no_file);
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
    return descriptors::read_fully(file_, buffer, size);
}

std::optional<read_result> input_file::read_watching(std::uint8_t* buffer, std::size_t size,
                                                     const std::atomic<bool>& abandoned, int look_ms) {
    return descriptors::read_fully_watching(file_, buffer, size, abandoned, look_ms);
}

read_result input_file::read_at(std::uint8_t* buffer, std::size_t size, std::uint64_t offset) {
    return descriptors::read_fully(file_, buffer, size, static_cast<std::int64_t>(offset));
}

bool input_file::close() {
    return close_checked(file_);
}

namespace {

// The directory of the absolute path `path`.
std::string parent_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Opens the file `name` for an output, `created` telling whether this open made it.
// no_file with errno on failure.
native_file open_for_output(const std::string& name, int flags, bool& created) {
    created = true;
    native_file fd = ::open(name.c_str(), flags | O_CREAT | O_EXCL, descriptors::new_file_mode);
    if (fd >= 0 || errno != EEXIST) {
        return fd;
    }
    created = false;
    fd = ::open(name.c_str(), flags);
    if (fd >= 0 || errno != ENOENT) {
        return fd;
    }
    // The user named the output: a link leads wherever its owner made it lead.
    const descriptors::link_creation through = descriptors::create_through_dangling_link(
        name, flags, descriptors::new_file_mode, [](uid_t) { return true; });
    created = through.dangling;
    return through.fd;
}

}  // namespace

std::optional<output_file> output_file::as_output(native_file fd, const std::string& name, bool created) {
    const std::optional<file_facts> facts = descriptors::facts_of(fd);
    if (!facts) {
        close_checked(fd);
        if (created) {
            descriptors::remove_name(name);
        }
        return std::nullopt;
    }
    return output_file(fd, name, *facts, created);
}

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
        ::open(name.c_str(), O_RDWR | O_CLOEXEC | O_CREAT | O_EXCL, descriptors::new_file_mode);
    if (fd < 0) {
        return std::nullopt;
    }
    return as_output(fd, name, true);
}

std::optional<output_file> output_file::replacing(output_file existing) {
    struct stat st {};
    const bool mode_known = fstat(static_cast<int>(existing.file_), &st) == 0;
    existing.release();
    // Beside the file itself, or not at all: beside a link, the rename would replace the
    // link and leave the file it leads to as it was.
    const std::string target = descriptors::resolved_path(existing.name_);
    if (!mode_known || target.empty()) {
        return std::nullopt;
    }
    // The private name must not outlive a signal: it is registered for removal before a
    // signal can end the process with it in place.
    interrupts_deferred no_interruption;
    descriptors::private_file file = descriptors::create_private_beside(target, O_RDWR, 0600);
    if (file.file < 0) {
        return std::nullopt;
    }
    // The replacement takes the mode of the file it replaces, or is not made.
    if (fchmod(static_cast<int>(file.file), st.st_mode & 07777) != 0) {
        close_checked(file.file);
        descriptors::remove_name(file.path);
        return std::nullopt;
    }
    std::optional<output_file> output = as_output(file.file, file.path, true);
    if (output) {
        output->replaces_ = target;
    }
    return output;
}

output_file output_file::adopt(native_file file, std::string name, const file_facts& facts, bool created,
                               native_file lock) {
    output_file output(file, std::move(name), facts, created);
    output.lock_ = lock;
    return output;
}

output_file::output_file(native_file file, std::string name, const file_facts& facts, bool created)
    : file_(file), name_(std::move(name)), identity_(facts.identity), regular_(facts.regular) {
    if (created) {
        claim();
    }
}

output_file::output_file(output_file&& other) noexcept
    : file_(std::exchange(other.file_, no_file)),
      lock_(std::exchange(other.lock_, no_file)),
      name_(std::move(other.name_)),
      replaces_(std::move(other.replaces_)),
      identity_(other.identity_),
      owns_content_(std::exchange(other.owns_content_, false)),
      regular_(other.regular_),
      on_interrupt_(std::move(other.on_interrupt_)) {}

output_file& output_file::operator=(output_file&& other) noexcept {
    if (this != &other) {
        discard();
        file_ = std::exchange(other.file_, no_file);
        lock_ = std::exchange(other.lock_, no_file);
        name_ = std::move(other.name_);
        replaces_ = std::move(other.replaces_);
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

void output_file::claim() {
    if (owns_content_) {
        return;
    }
    // Claimed and registered for removal as one step: a signal in between must find the
    // file either still the user's or already removable.
    interrupts_deferred no_interruption;
    owns_content_ = true;
    if (regular_ && file_ != no_file) {
        on_interrupt_ =
            interrupt_removal(descriptors::path_of_same(name_, identity_), identity_.device, identity_.inode);
    }
}

void output_file::end_lock() {
    close_checked(lock_);
}

bool output_file::write_all(const std::uint8_t* data, std::size_t size) {
    return descriptors::write_fully(file_, data, size);
}

bool output_file::rewind() {
    return regular_ && descriptors::seek_to(file_, 0);
}

bool output_file::force_to_disk() {
    return !regular_ || descriptors::force_data(file_);
}

bool output_file::commit() {
    // A signal now must find the file either still removable or already kept.
    interrupts_deferred no_interruption;
    bool done = true;
    if (regular_ && owns_content_) {
        const std::optional<std::uint64_t> written = descriptors::position_of(file_);
        done = written && descriptors::truncate_fully(file_, *written);
    }
    const bool replacement = !replaces_.empty();
    // The replacement's data reaches the disk before the rename makes it the file: after
    // a power cut the name then never leads to a file that lost part of its content.  The
    // folder is opened before the rename too, so that only the disk's own failure can
    // come after it.
    done = done && (!replacement || descriptors::force_data(file_));
    const native_file folder =
        done && replacement ? descriptors::open_directory(parent_of(replaces_)) : no_file;
    done = done && (!replacement || folder != no_file);
    done = close_checked(file_) && done && (!replacement || ::rename(name_.c_str(), replaces_.c_str()) == 0);
    // Once renamed, the private name is gone and nothing is left to remove; a failed
    // force of the folder still fails the run, which cannot tell whether the rename will
    // survive a power cut (the name then holds the old content or the new, each whole).
    if (folder != no_file) {
        done = descriptors::force_directory(folder) && done;
    }
    end_claim(!done);
    return done;
}

void output_file::discard() {
    const bool was_open = file_ != no_file;
    close_checked(file_);
    end_claim(was_open);
    end_lock();
}

void output_file::release() {
    end_claim(false);
    close_checked(file_);
    end_lock();
}

void output_file::end_claim(bool remove) {
    if (remove && owns_content_ && regular_) {
        descriptors::unlink_if_same(name_, identity_);
    }
    owns_content_ = false;
    on_interrupt_.withdraw();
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

bool force_folder_of(const std::string& name) {
    const std::string path = descriptors::resolved_path(name);
    const native_file folder = path.empty() ? no_file : descriptors::open_directory(parent_of(path));
    return folder != no_file && descriptors::force_directory(folder);
}

bool names_same_file(const std::string& name, const std::string& other) {
    const std::optional<file_identity> a = descriptors::identity_of_name(name, true);
    const std::optional<file_identity> b = descriptors::identity_of_name(other, true);
    if (a && b) {
        return *a == *b;
    }
    const std::string path = creation_path(name);
    return !path.empty() && path == creation_path(other);
}

transfer_status copy_bytes(input_file& from, output_file& to, std::uint64_t length) {
    // The kernel copies between files without the data passing through this process;
    // where it cannot (another file system, a pipe or device), plain reads and writes
    // carry on from the same positions.
    constexpr std::size_t piece = std::size_t{4} << 20;
    while (length > 0) {
        const std::size_t want = length < piece ? static_cast<std::size_t>(length) : piece;
        const ssize_t n = copy_file_range(static_cast<int>(from.file_), nullptr, static_cast<int>(to.file_),
                                          nullptr, want, 0);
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
