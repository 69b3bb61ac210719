// How many threads a transform may use beside the pipeline's helpers.
#pragma once

#include <cstddef>

namespace quorvan {

// Threads a transform may use, the calling thread included, beside the helpers of a run
// into `sinks` sinks (a reader and a writer for each), so that together they do not
// outnumber the `cores` usable cores (platform/cores.h).  Never fewer than two where two cores are usable: on
// two cores a decryption on the calling thread alone ran a third slower than on two threads beside the
// helpers, which mostly wait (bench/RESULTS.md).
unsigned transform_threads(std::size_t sinks, unsigned cores);

}  // namespace quorvan
