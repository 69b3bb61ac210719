/*
 * Cuts each transformed chunk to its sink's limit, and turns the outcome of the write into marks
 * that the run's result finally reports.
 */
#include "filecrypt/pipeline_sinks.h"

#include <algorithm>

namespace quorvan::pipeline {

sink_write write_to_sink(const sink_state& s, const output_chunk& out, const std::uint8_t* bytes) {
    // Cannot wrap while the sink is incomplete. With limit 100, a 64-byte chunk at offset 64 has
    // room for 36, and 64 + 36 reports reached.
    const std::uint64_t room = s.sink->limit - out.offset;
    const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(room, out.size));
    if (part > 0 && !s.sink->file->write_all(bytes, part)) {
        return s.sink->required ? sink_write::failed : sink_write::dropped;
    }
    return out.offset + part == s.sink->limit ? sink_write::reached : sink_write::taken;
}

void mark_sink(sink_state& s, sink_write outcome) {
    switch (outcome) {
        case sink_write::dropped:
            s.dropped = true;
            // Complete as well, so that no stage waits for a sink that takes nothing more.
            s.complete = true;
            break;
        case sink_write::reached:
            s.complete = true;
            break;
        case sink_write::taken:
        case sink_write::failed:
            break;
    }
}

pipeline_result with_dropped(pipeline_result result, std::span<const sink_state> sinks) {
    for (const sink_state& s : sinks) {
        if (s.dropped) {
            result.dropped |= 1U << s.index;
        }
    }
    return result;
}

}  // namespace quorvan::pipeline
