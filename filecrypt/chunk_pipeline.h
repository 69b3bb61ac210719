// Streams a file through a transform in large chunks, with reading and writing on their
// own threads so that disk time hides behind the cipher.
//
// Chunks keep their order.  Memory is bounded by the buffers in flight, whatever the
// file size.  The transform runs on the calling thread, one chunk at a time, in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "posix/file_io.h"

namespace quorvan {

// Input bytes per chunk.  Large enough that system calls and hand-offs cost little next
// to the cipher; with the buffers in flight this keeps the working set near 24 MiB.
inline constexpr std::size_t pipeline_chunk_size = std::size_t{4} << 20;
// Bytes a transform may write beyond its input size: the whole blocks a partial block
// kept from the previous chunk completes.
inline constexpr std::size_t pipeline_output_slack = 32;

// Consumes `size` bytes at `in` and writes at most size + pipeline_output_slack bytes to
// `out`; returns how many it wrote.
using chunk_transform =
    std::function<std::size_t(const std::uint8_t* in, std::size_t size, std::uint8_t* out)>;

enum class pipeline_status { ok, read_failed, write_failed };

// Reads `input` to its end, passes every chunk through `transform` and appends the
// results to `output`.  Stops at the first read or write failure and reports which;
// what was written up to then stays written (the caller discards the output).
//
// A `mirror` receives the same bytes, on a thread of its own so that the two writes
// overlap.  A failure there never stops the run: the mirror is left as it stands and
// `*mirror_failed` says so.
pipeline_status run_pipeline(input_file& input, output_file& output, const chunk_transform& transform,
                             output_file* mirror = nullptr, bool* mirror_failed = nullptr);

// Copies `length` bytes from the current position of `from` to `to`, through the kernel
// where it can.  Fails on a read or write error, or when `from` ends early.
pipeline_status copy_bytes(input_file& from, output_file& to, std::uint64_t length);

}  // namespace quorvan
