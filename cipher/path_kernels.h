// What each fast path provides, and the key tables in the form those paths read.
//
// Internal to the cipher: the CBC objects, key_setup and the equivalence tests use it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "cipher/cipher_state.h"
#include "cipher/paths.h"

namespace quorvan {

using byte_table = std::array<std::uint8_t, 256>;
// columns[k][i] is the half position of operand k of output byte i: column k of a
// position table, so one byte shuffle of the substituted half gathers operand k of all
// sixteen output bytes at once.  Each column is stored twice over (columns[k][i + 16] ==
// columns[k][i]) and 32-byte aligned: a 256-bit shuffle then takes it, for both lanes,
// straight from memory and needs no register for it, which measured ~5% faster
// decryption than broadcasting 16-byte columns into registers.
using column_table = std::array<std::array<std::uint8_t, 32>, 16>;

// The key tables of one cipher_state, captured once per key.  round_keyed's last step
// t + byte_perm[t] + byte_perm[i] becomes folded[t] + bias[i].  Key material: a copy
// the program keeps lives in secret memory (platform/secret_memory.h).
struct alignas(64) keyed_tables {
    column_table columns;  // columns of nibble_keyed; first, so 32-byte aligned
    byte_table sbox;
    byte_table folded;                  // folded[t] = t + byte_perm[t]
    std::array<std::uint8_t, 16> bias;  // bias[i] = byte_perm[i]
};

// Writes the tables in place, so that no copy of them is left anywhere else.
void capture_keyed_tables(const cipher_state& state, keyed_tables& tables);

// The columns of nibble_fixed.
const column_table& fixed_columns();

// Every function here takes a stage_count in 1..32 and runs stage_count - 1 rounds, as
// the reference transforms do.  Blocks are 32 bytes; `in` and `out` are either the same
// buffer or do not overlap.  None touches a cipher_state: each is safe to run on many
// threads at once over disjoint outputs.
struct path_kernels {
    // feistel_keyed over `blocks` independent blocks.  With `prev` non-null each result is
    // then XORed with the input block before it, `prev` standing before block 0: CBC
    // decryption, out[i] = T(in[i]) ^ in[i-1].
    void (*keyed_blocks)(const keyed_tables& tables, const std::uint8_t* prev, const std::uint8_t* in,
                         std::uint8_t* out, std::size_t blocks, int stage_count);
    // CBC encryption, one dependent chain: out[i] = T(in[i] ^ chain), chain = out[i].
    void (*keyed_chain)(const keyed_tables& tables, std::uint8_t* chain, const std::uint8_t* in,
                        std::uint8_t* out, std::size_t blocks, int stage_count);
    // feistel_fixed over one block with the sbox as it stands at the call.
    void (*fixed_block)(const std::uint8_t* sbox, const std::uint8_t* in, std::uint8_t* out, int stage_count);
};

// The kernels of a path that runs here (see path_runs_here).
const path_kernels& kernels_for(cipher_path path);

extern const path_kernels portable_kernels;
// QUORVAN_X86_PATHS and QUORVAN_ARM64_PATHS come from the build, which decides whether
// the x86 paths or the AArch64 path exist.
#if defined(QUORVAN_X86_PATHS)
extern const path_kernels ssse3_kernels;
extern const path_kernels avx2_kernels;
#endif
#if defined(QUORVAN_ARM64_PATHS)
extern const path_kernels neon_kernels;
#endif

}  // namespace quorvan
