// What both engines of the pipeline share: the chunks as they pass from stage to stage,
// each sink's progress, and the one rule for writing a chunk to a sink or dropping it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "filecrypt/chunk_pipeline.h"
#include "platform/files.h"

namespace quorvan::pipeline {

// A chunk as read: its size in the input buffer of its slot, and whether the input ends
// with it, by its end or by a failure.
struct input_chunk {
    std::size_t size = 0;
    bool last = false;
    bool failed = false;
};

// A read that got less than `chunk` bytes, or failed, was the last.
inline input_chunk chunk_read(const read_result& got, std::size_t chunk) {
    return {got.size, !got.ok || got.size < chunk, !got.ok};
}

// A chunk as transformed: its size in the output buffer of its slot, and where it
// starts in the transformed stream.
struct output_chunk {
    std::uint64_t offset = 0;
    std::size_t size = 0;
};

// One sink of the run and how far it got.  Once `complete`, it takes no more (its limit
// is reached, or it is dropped) and holds no output buffer back.
struct sink_state {
    const pipeline_sink* sink = nullptr;
    std::size_t index = 0;
    std::uint64_t chunks_written = 0;  // chunks it is through with, when it has a writer of its own
    bool complete = false;
    bool dropped = false;
};

// What became of a sink after one chunk was written to it.
enum class sink_write {
    taken,    // the sink takes more
    reached,  // its limit is reached: it takes no more
    dropped,  // the write failed on a sink that is not required: it is written no more
    failed,   // the write failed on a required sink: the run cannot go on
};

// Writes the bytes of `out` that fall within the sink's limit.  A sink that is not
// complete has never got past its limit.
sink_write write_to_sink(const sink_state& s, const output_chunk& out, const std::uint8_t* bytes);

// Marks `s` complete, or dropped, as `outcome` leaves it.
void mark_sink(sink_state& s, sink_write outcome);

// `result` with the sinks the run dropped.
pipeline_result with_dropped(pipeline_result result, std::span<const sink_state> sinks);

}  // namespace quorvan::pipeline
