// The 256-bit path: AVX2 byte shuffles and blends, two blocks per register.  This file
// is compiled for AVX2; nothing calls into it unless the processor reports it.
#include "cipher/fast_kernels.h"

#if defined(QUORVAN_X86_PATHS)

#include "cipher/fast_simd_round.h"

namespace quorvan {

const path_kernels avx2_kernels = {
    keyed_blocks_simd<lanes256, 2, lanes128>,
    keyed_chain_simd<lanes128>,
    fixed_block_simd<lanes128>,
};

}  // namespace quorvan

#endif
