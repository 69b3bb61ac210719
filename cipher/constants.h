// The fixed tables of the cipher.  They are part of the file format: a file encrypted
// under one set of values decrypts only under the same set.  tools/gen_constants.py
// regenerates constants.cpp from the labels its legends name.
#pragma once

#include <array>
#include <cstdint>

#include "cipher/cipher_state.h"

namespace quorvan {

// Starting point of the key-dependent sbox; 256 bytes, not required to be a permutation.
extern const std::array<std::uint8_t, 256> sbox_base;

// Position table of round_fixed: row i lists the half positions feeding output byte i,
// operand k first at column k.  Every row is a permutation of 0..15.
extern const std::array<std::array<std::uint8_t, 16>, 16> nibble_fixed;

// Starting value of the key schedule's chained block.
extern const block schedule_seed;

}  // namespace quorvan
