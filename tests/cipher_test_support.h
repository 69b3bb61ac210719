// Seeded blocks and key tables for the cipher's tests: the same seed gives the same
// values on every run.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>

#include "cipher/cipher_state.h"
#include "test_support.h"

namespace quorvan::testing {

inline block random_block(std::uint64_t seed) {
    const bytes r = random_bytes(block_length, seed);
    block b{};
    std::copy(r.begin(), r.end(), b.begin());
    return b;
}

enum class position_rows { permutations, any_entries };
enum class work_areas { zeroed, junk };

// Key tables of the shape key setup produces, but drawn at random so that no property
// rests on what the schedule happens to output: any sbox, a random byte_perm, and rows
// of nibble_keyed that are permutations of 0..15 or hold any entries in 0..15 (which the
// transforms must accept too).  Junk work areas show that no transform reads them.
inline std::unique_ptr<cipher_state> random_tables(std::uint64_t seed,
                                                   position_rows rows = position_rows::permutations,
                                                   work_areas areas = work_areas::zeroed) {
    auto state = std::make_unique<cipher_state>();
    if (areas == work_areas::junk) {
        const bytes junk = random_bytes(sizeof(cipher_state), seed ^ 0x5eed);
        std::memcpy(state.get(), junk.data(), sizeof(cipher_state));
    }
    std::mt19937_64 generator(seed);
    const bytes sbox = random_bytes(state->sbox.size(), seed ^ 0x5b0c);
    std::copy(sbox.begin(), sbox.end(), state->sbox.begin());
    std::iota(state->byte_perm.begin(), state->byte_perm.end(), std::uint8_t{0});
    std::shuffle(state->byte_perm.begin(), state->byte_perm.end(), generator);
    for (auto& row : state->nibble_keyed) {
        if (rows == position_rows::permutations) {
            std::iota(row.begin(), row.end(), std::uint8_t{0});
            std::shuffle(row.begin(), row.end(), generator);
        } else {
            for (auto& entry : row) {
                entry = static_cast<std::uint8_t>(generator() % 16);
            }
        }
    }
    return state;
}

}  // namespace quorvan::testing
