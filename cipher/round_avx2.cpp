// The 256-bit path: AVX2 byte shuffles and blends, two blocks per register.  This file
// is compiled for AVX2; nothing calls into it unless the processor reports it.
#include "cipher/path_kernels.h"

#if defined(QUORVAN_X86_PATHS)

#include "cipher/chain_x86.h"

namespace quorvan {

// Decryption keeps four register pairs (eight blocks) in flight so that both shuffle
// ports always have independent work.  Encryption is one dependent chain: its rounds
// run at 128 bits, where no step crosses between register lanes (a crossing costs more
// than the shuffles it would save), except the one round per block that pairs with the
// next block's first round.
const path_kernels avx2_kernels = {
    keyed_blocks_simd<lanes256, 4, lanes128>,
    keyed_chain_x86<dual_lane_pair>,
    fixed_block_simd<lanes128>,
};

}  // namespace quorvan

#endif
