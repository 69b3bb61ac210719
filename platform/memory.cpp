// What page buffers do alike on every system; each system brings its mapping.
#include <utility>

#include "platform/memory.h"

namespace quorvan {

page_buffer::page_buffer(page_buffer&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), size_(other.size_) {}

bool can_map(std::size_t size) {
    return page_buffer::map(size).has_value();
}

}  // namespace quorvan
