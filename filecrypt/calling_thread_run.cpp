/*
 * Takes one chunk at a time through slot 0: read, transform, then offer the output to each sink
 * that is not yet complete, until the chunk marked last.
 */
#include "filecrypt/calling_thread_run.h"

namespace quorvan::pipeline {

pipeline_result run_on_calling_thread(input_file& input, std::span<sink_state> sinks,
                                      const chunk_transform& transform, const chunk_buffers& buffers) {
    std::uint64_t stream_size = 0;
    for (;;) {
        const input_chunk in = chunk_read(input.read(buffers.input(0), buffers.chunk()), buffers.chunk());
        if (in.failed) {
            return {transfer_status::read_failed, 0, 0};
        }
        // The offset counts output bytes so far, not input bytes, because the transform may return
        // a different size than it was given.
        const output_chunk out{stream_size, transform(buffers.input(0), in.size, buffers.output(0))};
        stream_size += out.size;
        for (sink_state& s : sinks) {
            if (s.complete) {
                continue;
            }
            const sink_write outcome = write_to_sink(s, out, buffers.output(0));
            if (outcome == sink_write::failed) {
                return with_dropped({transfer_status::write_failed, s.index, 0}, sinks);
            }
            mark_sink(s, outcome);
        }
        // Tested after the writes, since a short last read can still carry bytes.
        if (in.last) {
            return with_dropped({}, sinks);
        }
    }
}

}  // namespace quorvan::pipeline
