// The key schedule: turns a 20-byte key into sbox, nibble_keyed and byte_perm.
//
// The tables depend on the key and the fixed constants alone, never on what the state
// held before.  Every step, count and order here is part of the file format.
#pragma once

#include <array>
#include <cstdint>

#include "cipher/cipher_state.h"

namespace quorvan {

using key_bytes = std::array<std::uint8_t, key_length>;

// Replaces all three key tables.  Reads exactly key[0..19]; cannot fail.  Also overwrites
// the work areas; on return block_out holds the output of the eighth mixing pass.
void key_setup(cipher_state& state, const std::uint8_t* key);

// The permutation fill of key_setup, on the reference transform, from whatever generator
// state `state` holds: fills target[0..size-1] with a permutation of 0..size-1, each
// candidate being block_out[7] mod size after a draw (feistel_fixed(block_out, 4) in
// place); a candidate equal to an entry already accepted costs one extra draw and is
// discarded.  size is 16 or 256.
void fill_permutation(cipher_state& state, std::uint8_t* target, int size);

}  // namespace quorvan
