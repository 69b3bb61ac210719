// What only the POSIX sources of this layer share (files_posix.cpp, locked_file_posix.cpp):
// creation through links and under private names, with POSIX open flags and modes.
#pragma once

#include <cstdint>
#include <string>

#include "platform/descriptors.h"

namespace quorvan::native_files {

// The descriptor that an open file is on POSIX.
inline int fd_of(native_file file) {
    return static_cast<int>(file);
}

// As fopen creates files: the umask applies.
inline constexpr std::uint32_t new_file_mode = 0666;

// What create_through_dangling_link found and did.
struct link_creation {
    bool dangling = false;     // `name` is a symbolic link whose target does not exist
    bool refused = false;      // and `follow` refused its owner: nothing was created
    native_file fd = no_file;  // otherwise the open, or no_file with errno
};
// When `name` is a symbolic link to a missing file and `follow` accepts the link's owner
// (a user id), opens it with the open(2) `flags`, creating that file with `mode`: what
// writing through the link means.  Anything else under `name` is left untouched.
link_creation create_through_dangling_link(const std::string& name, int flags, std::uint32_t mode,
                                           bool (*follow)(std::uint32_t owner));

// Creates a new file with `mode` under a private name beside `target`, opened with the
// open(2) `flags`; no_file with errno on failure.
private_file create_private_beside(const std::string& target, int flags, std::uint32_t mode);

}  // namespace quorvan::native_files
