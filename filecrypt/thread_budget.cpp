/*
 * Splits the cores between the transform and the pipeline's helpers.
 */
#include "filecrypt/thread_budget.h"

#include <algorithm>

#include "filecrypt/chunk_pipeline.h"

namespace quorvan {

unsigned transform_threads(std::size_t sinks, unsigned cores) {
    // Two sinks make 3 helpers: 8 cores leave 5 threads, 2 cores still give 2.
    const auto helpers = static_cast<unsigned>(std::min(sinks, max_pipeline_sinks) + 1);
    return std::max(cores > helpers ? cores - helpers : 1U, std::min(cores, 2U));
}

}  // namespace quorvan
