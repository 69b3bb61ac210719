// The 128-bit path: SSSE3 byte shuffles and SSE4.1 blends.  This file is compiled with
// those instruction sets; nothing calls into it unless the processor reports both.
#include "cipher/path_kernels.h"

#if defined(QUORVAN_X86_PATHS)

#include "cipher/chain_x86.h"

namespace quorvan {

// Four blocks in flight hide the latency of one block's dependent steps.
const path_kernels ssse3_kernels = {
    keyed_blocks_simd<lanes128, 4, lanes128>,
    keyed_chain_x86<two_register_pair>,
    fixed_block_simd<lanes128>,
};

}  // namespace quorvan

#endif
