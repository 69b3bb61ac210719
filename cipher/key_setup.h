// The key schedule: turns a 20-byte key into sbox, nibble_keyed and byte_perm.
//
// The tables depend on the key and the fixed constants alone, never on what the state
// held before.  Every step, count and order here is part of the file format.
#pragma once

#include <array>
#include <cstdint>

#include "cipher/cipher_state.h"

namespace quorvan {

inline constexpr int key_size = 20;
using key_bytes = std::array<std::uint8_t, key_size>;

// Replaces all three key tables.  Reads exactly key[0..19]; cannot fail.  Also overwrites
// the work areas; on return block_out holds the output of the eighth mixing pass.
void key_setup(cipher_state& state, const std::uint8_t* key);

// The steps of key_setup, exposed for tests.
//
// mixing_pass: feistel_fixed(schedule_block, 32), fold block_out[n mod 32] into sbox[n]
// for every n, then schedule_block = block_out.
void mixing_pass(cipher_state& state, block& schedule_block);
// generator_draw: feistel_fixed(block_out, 4) in place.
void generator_draw(cipher_state& state);
// fill_permutation: fills target[0..size-1] with a permutation of 0..size-1, each
// candidate being block_out[7] mod size after a draw; a candidate equal to an entry
// already accepted costs one extra draw and is discarded.  size is 16 or 256.
void fill_permutation(cipher_state& state, std::uint8_t* target, int size);

}  // namespace quorvan
