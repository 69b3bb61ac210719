// The pipeline's engine with helpers: a reader thread and a writer thread for every
// sink, as far as they start, around the transform on the calling thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "filecrypt/chunk_buffers.h"
#include "filecrypt/chunk_pipeline.h"
#include "filecrypt/pipeline_sinks.h"

namespace quorvan::pipeline {

// Buffers per side with helpers: one in the reader or a writer, one in the transform,
// one waiting, so that neither side stalls on the other's jitter.
inline constexpr std::size_t helper_in_flight = 3;

// A run with helpers over `buffers` (at most helper_in_flight of them), the helpers that
// cannot start replaced by the calling thread; nullopt, with nothing read, when not one
// starts.  The calling thread's waits are added to `waits`, if given.
std::optional<pipeline_result> run_with_helpers(input_file& input, std::span<sink_state> sinks,
                                                const chunk_transform& transform,
                                                const chunk_buffers& buffers, caller_waits* waits);

}  // namespace quorvan::pipeline
