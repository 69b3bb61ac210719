// The AArch64 path: NEON table lookups, one block's halves per register pair.  NEON is
// part of every AArch64 processor, so this path needs no flag and no check at run time.
#include "cipher/path_kernels.h"

#if defined(QUORVAN_ARM64_PATHS)

#include "cipher/simd_lanes_neon.h"

namespace quorvan {

// Four blocks in flight hide the latency of one block's dependent steps; the chain runs
// the last round of a block beside the first round of the next in two registers.
const path_kernels neon_kernels = {
    keyed_blocks_simd<lanes_neon, 4, lanes_neon>,
    keyed_chain_simd<paired_registers<lanes_neon>>,
    fixed_block_simd<lanes_neon>,
};

}  // namespace quorvan

#endif
