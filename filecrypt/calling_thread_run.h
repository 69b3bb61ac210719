// The pipeline's engine without helpers: every chunk is read, transformed and written
// on the calling thread, one at a time, in the one slot of its buffers, with no
// synchronisation at all.
#pragma once

#include <span>

#include "filecrypt/chunk_buffers.h"
#include "filecrypt/chunk_pipeline.h"
#include "filecrypt/pipeline_sinks.h"

namespace quorvan::pipeline {

pipeline_result run_on_calling_thread(input_file& input, std::span<sink_state> sinks,
                                      const chunk_transform& transform, const chunk_buffers& buffers);

}  // namespace quorvan::pipeline
