// What the locked shared files do the same on every system: the object's life, its
// reads and rewrites, and its passage into an output.
#include <utility>

#include "platform/descriptors.h"
#include "platform/locked_file.h"

namespace quorvan {

locked_file::locked_file(native_file file, bool created, const file_facts& facts)
    : file_(file), created_(created), facts_(facts) {}

locked_file::locked_file(locked_file&& other) noexcept
    : file_(std::exchange(other.file_, no_file)), created_(other.created_), facts_(other.facts_) {}

locked_file& locked_file::operator=(locked_file&& other) noexcept {
    if (this != &other) {
        descriptors::close_checked(file_);
        file_ = std::exchange(other.file_, no_file);
        created_ = other.created_;
        facts_ = other.facts_;
    }
    return *this;
}

locked_file::~locked_file() {
    descriptors::close_checked(file_);
}

bool locked_file::close() {
    return descriptors::close_checked(file_);
}

bool locked_file::force_to_disk() {
    return descriptors::force_data(file_);
}

read_result locked_file::read_front(std::uint8_t* buffer, std::size_t size) {
    return descriptors::read_fully(file_, buffer, size, 0);
}

bool locked_file::rewrite(const std::uint8_t* data, std::size_t size) {
    return descriptors::write_fully(file_, data, size, 0) && descriptors::truncate_fully(file_, size);
}

output_file locked_file::into_output(const std::string& name) && {
    // The lock lives in the open file (POSIX: the open file description; Windows: the
    // file object), which a duplicate shares: it outlasts the close in commit().  Without
    // a duplicate the lock ends at commit, which only lets another run in sooner.
    const native_file lock = descriptors::duplicate(file_);
    return output_file::adopt(std::exchange(file_, no_file), name, facts_, created_, lock);
}

}  // namespace quorvan
