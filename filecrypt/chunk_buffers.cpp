/*
 * Turns a slot count and a chunk size into page-multiple strides and one mapping that holds them
 * all.
 */
#include "filecrypt/chunk_buffers.h"

#include "filecrypt/chunk_pipeline.h"

namespace quorvan::pipeline {
namespace {

std::size_t round_up_to_pages(std::size_t size) {
    const std::size_t page = page_size();
    return (size + page - 1) / page * page;
}

}  // namespace

std::optional<chunk_buffers> chunk_buffers::map(std::size_t count, std::size_t chunk) {
    const std::size_t in_stride = round_up_to_pages(chunk);
    // With 4096-byte pages, a 262144-byte chunk gives strides of 262144 and 266240: the slack
    // spills into one more page.
    const std::size_t out_stride = round_up_to_pages(chunk + pipeline_output_slack);
    std::optional<page_buffer> pages = page_buffer::map(count * (in_stride + out_stride));
    if (!pages) {
        return std::nullopt;
    }
    return chunk_buffers(std::move(*pages), count, chunk, in_stride, out_stride);
}

}  // namespace quorvan::pipeline
