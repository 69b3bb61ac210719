// The cipher's tables and work areas, and the reference round functions and Feistel
// transforms over them.
//
// Blocks are 32 bytes: the left half is bytes 0..15, the right half bytes 16..31.  All
// arithmetic is on bytes modulo 256.  The key acts only through the three key tables,
// which key_setup (key_setup.h) fills; there are no round keys and no round constants,
// so every round of a transform applies the same function.
//
// These functions are written for exactness, not speed: every faster evaluation of the
// data transform is tested against them.  None is reentrant on one state: a state is
// owned by one thread at a time.
#pragma once

#include <array>
#include <cstdint>

#include "platform/secret_memory.h"
#include "quorvan/sizes.h"

namespace quorvan {

inline constexpr int half_size = 16;
inline constexpr int max_stages = 32;
// Stage count of every data block, of the IV derivation, and so of the file format.
inline constexpr int data_stage_count = 6;

using block = std::array<std::uint8_t, block_length>;
using half_block = std::array<std::uint8_t, half_size>;

struct cipher_state {
    half_block round_out{};                      // latest round output
    std::array<half_block, max_stages> left{};   // left[s]: left half after stage s
    std::array<half_block, max_stages> right{};  // right[s]: right half after stage s
    std::array<std::array<std::uint8_t, 16>, 16>
        nibble_keyed{};                         // keyed position table, rows are permutations of 0..15
    std::array<std::uint8_t, 256> sbox{};       // keyed substitution, any 256 values
    block block_out{};                          // result of the latest transform
    std::array<std::uint8_t, 256> byte_perm{};  // keyed permutation of 0..255
};

// The state of one key, owned by one scope: its tables and work areas are key material,
// so it lives in secret memory, locked and kept out of dumps, and is zeroed when it goes,
// however the scope ends.  Each key gets one of its own, so no key's tables are ever
// seen by the setup or the transform of another.
using secret_cipher_state = secret<cipher_state>;

// Round functions: write round_out[0..15] from the 16 bytes at `half`.  Output byte i is
// the two mixes over the operands sbox[half[tab[i][k]]], k = 0..15, where tab is
// nibble_fixed or nibble_keyed.  round_keyed adds byte_perm[t] + byte_perm[i] to the mix
// sum t.  Both read the tables as they stand at the call.
void round_fixed(cipher_state& state, const std::uint8_t* half);
void round_keyed(cipher_state& state, const std::uint8_t* half);

// Feistel transforms over the 32 bytes at `input`, with stage_count in 1..32 (a value
// outside aborts the process): stage_count - 1 rounds, each stage written into its own
// row of left/right.  The result is left in block_out; feistel_fixed writes it as left
// then right, feistel_keyed as right then left, which makes feistel_keyed its own inverse
// for a given stage count and unchanged tables.  The input is read in full before any
// write, so `input` may be block_out itself; any other input is left unchanged.
void feistel_fixed(cipher_state& state, const std::uint8_t* input, int stage_count);
void feistel_keyed(cipher_state& state, const std::uint8_t* input, int stage_count);

}  // namespace quorvan
