#include "platform/memory.h"

#include <windows.h>

namespace quorvan {

// Reserving and committing in one call gives zero-filled pages that the system backs
// only once they are touched, as an anonymous mapping does on POSIX; committed memory
// counts against the commit limit at once, which is how Windows refuses a size it
// cannot give.
std::size_t page_size() {
    static const std::size_t page = [] {
        SYSTEM_INFO info{};
        GetSystemInfo(&info);
        return static_cast<std::size_t>(info.dwPageSize);
    }();
    return page;
}

std::optional<page_buffer> page_buffer::map(std::size_t size) {
    const std::size_t page = page_size();
    const std::size_t mapped_size = (size + page - 1) / page * page;
    void* base = VirtualAlloc(nullptr, mapped_size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (base == nullptr) {
        return std::nullopt;
    }
    return page_buffer(static_cast<std::uint8_t*>(base), mapped_size);
}

page_buffer::~page_buffer() {
    if (base_ != nullptr) {
        VirtualFree(base_, 0, MEM_RELEASE);
    }
}

}  // namespace quorvan
