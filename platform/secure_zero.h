// Zeroing of key material that the compiler may not drop as a dead store: every buffer
// that held key bytes or key-dependent tables goes through here before it is freed or
// reused.
#pragma once

#include <string.h>

#include <cstddef>

namespace quorvan {

inline void secure_zero(void* data, std::size_t size) {
    explicit_bzero(data, size);
}

}  // namespace quorvan
