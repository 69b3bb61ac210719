#include "filecrypt/chunk_pipeline.h"

#include <algorithm>
#include <memory>
#include <new>

#include "filecrypt/calling_thread_run.h"
#include "filecrypt/chunk_buffers.h"
#include "filecrypt/pipeline_sinks.h"
#include "filecrypt/threaded_run.h"
#include "platform/cores.h"

// The fallback cascade: helpers where they pay, with fewer buffers when the address
// space is short, then the calling thread alone in ever smaller chunks, and no_memory
// only when even the smallest buffers cannot be had.
namespace quorvan {
namespace {

// The fewest buffers per side with which reading, transforming and writing still overlap.
constexpr std::size_t fewest_in_flight = 2;
// Input bytes per chunk on the calling thread alone, where each chunk is read,
// transformed and written on one core: a chunk and its output that fit that core's own
// cache (512 KiB here) made runs 10% (encryption) to 35% (decryption) faster than
// chunks of pipeline_chunk_size.
constexpr std::size_t calling_thread_chunk = std::size_t{256} << 10;
// Without room for that, the calling thread works through smaller chunks, down to this
// size, before the run gives up for memory.
constexpr std::size_t smallest_chunk = std::size_t{64} << 10;
constexpr std::size_t chunk_shrink_factor = 4;

}  // namespace

pipeline_result run_pipeline(input_file& input, std::span<const pipeline_sink> sinks,
                             const chunk_transform& transform, pipeline_threads threads,
                             caller_waits* waits) {
    using pipeline::chunk_buffers;
    using pipeline::sink_state;
    const std::unique_ptr<sink_state[]> states(new (std::nothrow) sink_state[sinks.size()]);
    if (!states) {
        return {transfer_status::no_memory, 0, 0};
    }
    for (std::size_t i = 0; i < sinks.size(); ++i) {
        states[i].sink = &sinks[i];
        states[i].index = i;
        states[i].complete = sinks[i].limit == 0;
    }
    const std::span<sink_state> tracked(states.get(), sinks.size());

    const bool small = input.is_regular() && input.size() < pipeline_chunk_size;
    if (threads == pipeline_threads::helpers ||
        (threads == pipeline_threads::chosen && !small && usable_cores() > 1)) {
        for (const std::size_t count : {pipeline::helper_in_flight, fewest_in_flight}) {
            if (const auto buffers = chunk_buffers::map(count, pipeline_chunk_size)) {
                if (auto result = pipeline::run_with_helpers(input, tracked, transform, *buffers, waits)) {
                    return *result;
                }
                break;  // no helper starts: the calling thread does it all, in its own chunks
            }
        }
    }
    // A file smaller than a chunk has buffers of its size, and one byte more, so that
    // the first read already ends short.
    std::size_t chunk = calling_thread_chunk;
    if (input.is_regular() && input.size() < chunk) {
        chunk = static_cast<std::size_t>(input.size()) + 1;
    }
    for (;;) {
        if (const auto buffers = chunk_buffers::map(1, chunk)) {
            return pipeline::run_on_calling_thread(input, tracked, transform, *buffers);
        }
        if (chunk <= smallest_chunk) {
            return {transfer_status::no_memory, 0, 0};
        }
        chunk = std::max(chunk / chunk_shrink_factor, smallest_chunk);
    }
}

}  // namespace quorvan
