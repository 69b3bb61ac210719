// What the files of platform/files.h do the same on every system: the objects' lives,
// claiming and discarding an output, and committing it.
#include <utility>

#include "platform/descriptors.h"
#include "platform/files.h"

namespace quorvan {

using native_files::close_checked;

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
    return native_files::read_fully(file_, buffer, size);
}

std::optional<read_result> input_file::read_watching(std::uint8_t* buffer, std::size_t size,
                                                     const std::atomic<bool>& abandoned, int look_ms) {
    return native_files::read_fully_watching(file_, buffer, size, abandoned, look_ms);
}

read_result input_file::read_at(std::uint8_t* buffer, std::size_t size, std::uint64_t offset) {
    return native_files::read_fully(file_, buffer, size, static_cast<std::int64_t>(offset));
}

bool input_file::close() {
    return close_checked(file_);
}

std::optional<output_file> output_file::as_output(native_file fd, const std::string& name, bool created,
                                                  std::string replaces) {
    const std::optional<file_facts> facts = native_files::facts_of(fd);
    if (!facts) {
        close_checked(fd);
        if (created) {
            native_files::remove_name(name);
        }
        return std::nullopt;
    }
    output_file output(fd, name, *facts, created);
    output.replaces_ = std::move(replaces);
    // Handed to the system once registered (on Windows the mark keeps the name from
    // being opened again), so that even a process ended outright leaves none of it where
    // the system can do that.
    if (created && facts->regular) {
        output.removed_with_process_ = native_files::remove_with_process(fd);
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
      removed_with_process_(std::exchange(other.removed_with_process_, false)),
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
        removed_with_process_ = std::exchange(other.removed_with_process_, false);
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
        on_interrupt_ = interrupt_removal(native_files::path_of_same(name_, identity_), identity_.device,
                                          identity_.number);
    }
}

void output_file::end_lock() {
    close_checked(lock_);
}

bool output_file::write_all(const std::uint8_t* data, std::size_t size) {
    return native_files::write_fully(file_, data, size);
}

bool output_file::rewind() {
    return regular_ && native_files::seek_to(file_, 0);
}

bool output_file::force_to_disk() {
    return !regular_ || native_files::force_data(file_);
}

bool output_file::commit() {
    // A signal now must find the file either still removable or already kept.
    interrupts_deferred no_interruption;
    bool done = true;
    if (regular_ && owns_content_) {
        const std::optional<std::uint64_t> written = native_files::position_of(file_);
        done = written && native_files::truncate_fully(file_, *written);
    }
    const bool replacement = !replaces_.empty();
    // The replacement's data reaches the disk before the rename makes it the file: after
    // a power cut the name then never leads to a file that lost part of its content.  The
    // folder is opened before the rename too, so that only the disk's own failure can
    // come after it.
    done = done && (!replacement || native_files::force_data(file_));
    const native_file folder =
        done && replacement ? native_files::open_directory(native_files::parent_of(replaces_)) : no_file;
    done = done && (!replacement || folder != no_file);
    // From here a new file outlives the process.
    if (removed_with_process_) {
        done = native_files::keep_new_file(file_) && done;
        removed_with_process_ = false;
    }
    done = close_checked(file_) && done && (!replacement || native_files::put_in_place(name_, replaces_));
    // Once renamed, the private name is gone and nothing is left to remove; a failed
    // force of the folder still fails the run, which cannot tell whether the rename will
    // survive a power cut (the name then holds the old content or the new, each whole).
    if (folder != no_file) {
        done = native_files::force_directory(folder) && done;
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
        native_files::unlink_if_same(name_, identity_);
    }
    owns_content_ = false;
    on_interrupt_.withdraw();
}

bool force_folder_of(const std::string& name) {
    const std::string path = native_files::resolved_path(name);
    const native_file folder =
        path.empty() ? no_file : native_files::open_directory(native_files::parent_of(path));
    return folder != no_file && native_files::force_directory(folder);
}

bool names_same_file(const std::string& name, const std::string& other) {
    const std::optional<file_identity> a = native_files::identity_of_name(name, true);
    const std::optional<file_identity> b = native_files::identity_of_name(other, true);
    if (a && b) {
        return *a == *b;
    }
    return native_files::same_creation_place(name, other);
}

}  // namespace quorvan
