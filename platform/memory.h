// Memory taken straight from the system in whole pages, beside the C++ heap.
//
// A page_buffer is read-write, zero-filled and given back when it goes.  Its pages are
// left untouched until first written (the system backs them as they are), so room set
// aside for a large file costs a small one nothing.  A mapping that cannot be had is
// reported, never thrown: callers carry on with less, or report no_memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace quorvan {

// The system's page size in bytes.
std::size_t page_size();

class page_buffer {
public:
    // `size` bytes, rounded up to whole pages, starting on a page; nullopt when the
    // address space has no room for them.
    static std::optional<page_buffer> map(std::size_t size);

    page_buffer(page_buffer&& other) noexcept;
    page_buffer& operator=(page_buffer&&) = delete;
    page_buffer(const page_buffer&) = delete;
    page_buffer& operator=(const page_buffer&) = delete;
    ~page_buffer();

    std::uint8_t* data() const { return base_; }
    std::size_t size() const { return size_; }

private:
    page_buffer(std::uint8_t* base, std::size_t size) noexcept : base_(base), size_(size) {}

    std::uint8_t* base_;  // null once moved from
    std::size_t size_;
};

// Whether the process can still map `size` bytes: an address-space limit (ulimit -v)
// shows here as a refused mapping, which is what every later allocation would meet.
bool can_map(std::size_t size);

}  // namespace quorvan
