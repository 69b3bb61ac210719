#include "cipher/key_setup.h"

#include "cipher/constants.h"

namespace quorvan {
namespace {

constexpr int schedule_stage_count = 32;  // 31 rounds per mixing pass
constexpr int draw_stage_count = 4;       // 3 rounds per generator draw
constexpr int passes_per_half = 4;        // passes before and after the permutation fill
constexpr int candidate_byte = 7;

// Key byte k lands on the sbox positions n with n mod 20 = k; applied twice it cancels.
void xor_key_into_sbox(cipher_state& state, const std::uint8_t* key) {
    for (int n = 0; n < 256; ++n) {
        state.sbox[n] ^= key[n % key_size];
    }
}

}  // namespace

void mixing_pass(cipher_state& state, block& schedule_block) {
    feistel_fixed(state, schedule_block.data(), schedule_stage_count);
    for (int n = 0; n < 256; ++n) {
        state.sbox[n] ^= state.block_out[n % block_size];
    }
    schedule_block = state.block_out;
}

void generator_draw(cipher_state& state) {
    feistel_fixed(state, state.block_out.data(), draw_stage_count);
}

void fill_permutation(cipher_state& state, std::uint8_t* target, int size) {
    for (int c = 0; c < size; ++c) {
        for (;;) {
            generator_draw(state);
            const auto candidate = static_cast<std::uint8_t>(state.block_out[candidate_byte] % size);
            bool taken = false;
            for (int j = 0; j < c; ++j) {
                if (target[j] == candidate) {
                    generator_draw(state);  // a rejection costs one extra draw
                    taken = true;
                    break;
                }
            }
            if (!taken) {
                target[c] = candidate;
                break;
            }
        }
    }
}

void key_setup(cipher_state& state, const std::uint8_t* key) {
    for (int n = 0; n < 256; ++n) {
        state.sbox[n] = sbox_base[n];
    }
    xor_key_into_sbox(state, key);

    block schedule_block = schedule_seed;
    for (int p = 0; p < passes_per_half; ++p) {
        mixing_pass(state, schedule_block);
    }
    // The generator runs on from block_out, which the fourth pass left equal to
    // schedule_block, through all sixteen rows and then byte_perm without a reset.
    for (auto& row : state.nibble_keyed) {
        fill_permutation(state, row.data(), 16);
    }
    fill_permutation(state, state.byte_perm.data(), 256);

    xor_key_into_sbox(state, key);
    for (int p = 0; p < passes_per_half; ++p) {
        mixing_pass(state, schedule_block);
    }
}

}  // namespace quorvan
