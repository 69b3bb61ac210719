// Streams a file through a transform in large chunks into one or more files.
//
// Chunks keep their order.  Memory is bounded by the buffers in flight, whatever the
// file size.  The transform runs on the calling thread, one chunk at a time, in order;
// reading runs on a helper thread and every sink is written on a helper thread of its
// own, so that disk time hides behind the cipher and the sinks are written at once.  The
// work of a helper that cannot be started is done on the calling thread; so is all of it
// for an input smaller than a chunk, and on a single usable core, where helpers would
// only compete with the transform.  A run never throws: when even the smallest buffers
// cannot be had it reports no_memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>

#include "cipher/cipher_state.h"
#include "platform/files.h"

namespace quorvan {

// Input bytes per chunk with helpers.  Large enough that system calls and hand-offs cost
// little next to the cipher, small enough that the buffers in flight stay in the
// processor's shared cache while they pass from thread to thread: with 4 MiB chunks
// decryption ran 1.5 (two cores) to 2.5 (fifteen) times slower (bench/RESULTS.md).
inline constexpr std::size_t pipeline_chunk_size = std::size_t{2} << 20;
// Bytes a transform may write beyond its input size: the whole blocks a partial block
// kept from the previous chunk completes.
inline constexpr std::size_t pipeline_output_slack = block_length;

// Consumes `size` bytes at `in` and writes at most size + pipeline_output_slack bytes to
// `out`; returns how many it wrote.  Must not throw.
using chunk_transform =
    std::function<std::size_t(const std::uint8_t* in, std::size_t size, std::uint8_t* out)>;

// One file the transformed bytes go to, from its current position on: the first `limit`
// of them; the rest are not written there.  A write failure on a required sink stops the
// run; one on any other stops only the writes to that sink.
struct pipeline_sink {
    output_file* file = nullptr;
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    bool required = true;
};

// At most this many sinks (their failures fit the bits of `dropped`).
inline constexpr std::size_t max_pipeline_sinks = 8;

struct pipeline_result {
    transfer_status status = transfer_status::ok;
    std::size_t failed_sink = 0;  // with write_failed: the index of the required sink that failed
    unsigned dropped = 0;         // bit i: sink i, not required, failed and was written no more
};

// Where the reading and writing of a run take place.
enum class pipeline_threads {
    chosen,          // helpers where they pay, as described at the top
    helpers,         // a helper for the reader and for every sink, whenever one starts
    calling_thread,  // everything on the calling thread
};

// The waits of a run's calling thread for its reader or a writer, as the run records
// them: one for each time the thread went to sleep until a chunk was read or an output
// buffer was written, with the time it slept.  Time the thread lost its core, or spent
// taking a lock in turn, is no wait: only the run knows what it waited for.  Written and
// read on the calling thread alone.
struct caller_waits {
    std::uint64_t count = 0;
    std::chrono::steady_clock::duration total{};
};

// Reads `input` to its end, passes every chunk through `transform` and appends the
// results to every sink.  Stops at the first read failure or write failure on a required
// sink and reports which; what was written up to then stays written (the caller discards
// the outputs).  A pipe or device is read until its writer closes it.  At most
// max_pipeline_sinks sinks.  The calling thread's waits are added to `waits`, if given.
pipeline_result run_pipeline(input_file& input, std::span<const pipeline_sink> sinks,
                             const chunk_transform& transform,
                             pipeline_threads threads = pipeline_threads::chosen,
                             caller_waits* waits = nullptr);

}  // namespace quorvan
