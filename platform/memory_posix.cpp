/*
 * Backs page buffers with private anonymous mappings, whose size, rounded up once in map, is also
 * what the destructor unmaps.
 */
#include "platform/memory.h"

#include <sys/mman.h>
#include <unistd.h>

namespace quorvan {

std::size_t page_size() {
    static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

std::optional<page_buffer> page_buffer::map(std::size_t size) {
    const std::size_t page = page_size();
    // With 4096-byte pages, 1 becomes 4096 and 4097 becomes 8192; 0 stays 0, which mmap refuses,
    // giving nullopt.
    const std::size_t mapped_size = (size + page - 1) / page * page;
    void* base = mmap(nullptr, mapped_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        return std::nullopt;
    }
    return page_buffer(static_cast<std::uint8_t*>(base), mapped_size);
}

page_buffer::~page_buffer() {
    if (base_ != nullptr) {
        munmap(base_, size_);
    }
}

}  // namespace quorvan
