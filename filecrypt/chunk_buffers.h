// The buffers of one pipeline run, in one mapping of whole pages from the platform:
// `count` input buffers of `chunk` bytes and as many output buffers with the
// transform's slack, every one starting on a page.  A read into a page-aligned buffer
// copies out of the page cache several times faster than into one that starts
// mid-page; the pages stay untouched until the reads and transforms first write them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "platform/memory.h"

namespace quorvan::pipeline {

class chunk_buffers {
public:
    // nullopt when the address space has no room for them.
    static std::optional<chunk_buffers> map(std::size_t count, std::size_t chunk);

    std::size_t count() const { return count_; }
    std::size_t chunk() const { return chunk_; }
    std::uint8_t* input(std::size_t slot) const { return pages_.data() + slot * in_stride_; }
    std::uint8_t* output(std::size_t slot) const {
        return pages_.data() + count_ * in_stride_ + slot * out_stride_;
    }

private:
    chunk_buffers(page_buffer pages, std::size_t count, std::size_t chunk, std::size_t in_stride,
                  std::size_t out_stride)
        : pages_(std::move(pages)),
          count_(count),
          chunk_(chunk),
          in_stride_(in_stride),
          out_stride_(out_stride) {}

    page_buffer pages_;
    std::size_t count_;
    std::size_t chunk_;
    std::size_t in_stride_;
    std::size_t out_stride_;
};

}  // namespace quorvan::pipeline
