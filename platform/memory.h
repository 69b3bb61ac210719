// Whether the process can still map `size` bytes: an address-space limit (ulimit -v)
// shows here as a refused mapping, which is what every later allocation would meet.
#pragma once

#include <sys/mman.h>

#include <cstddef>

namespace quorvan {

inline bool can_map(std::size_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        return false;
    }
    munmap(p, size);
    return true;
}

}  // namespace quorvan
