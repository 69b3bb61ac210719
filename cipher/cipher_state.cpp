/*
 * Computes the Feistel transforms one byte at a time, keeping each stage in the caller's state.
 * The input becomes row 0 of left and right; each round then looks up the previous right row
 * through a position table and sbox, leaves its mix in round_out, and the stage loop XORs that
 * into the next row. The fixed and keyed variants share this loop but differ in round function and
 * output half order.
 */
#include "cipher/cipher_state.h"

#include <cstdlib>
#include <cstring>

#include "cipher/constants.h"

namespace quorvan {
namespace {

using position_table = std::array<std::array<std::uint8_t, 16>, 16>;

// The two mixes and their sum over the 16 operands of one output byte.  The grouping is
// part of the format: XOR and addition do not associate with each other.
std::uint8_t mix_operands(const std::uint8_t* s) {
    const auto u8 = [](unsigned v) { return static_cast<std::uint8_t>(v); };
    const std::uint8_t a = u8(u8((s[0] | s[1]) + (s[2] | s[3])) ^ u8(s[4] + s[5] + (s[6] ^ s[7])));
    const std::uint8_t not_s8 = u8(~s[8]);
    const std::uint8_t not_s11 = u8(~s[11]);
    const std::uint8_t not_s13 = u8(~s[13]);
    // Complementing s[8] and s[13] turns each sum into a complemented difference, since ~x + y
    // equals ~(x - y) modulo 256: x = 5, y = 3 gives 250 + 3 = 253 = ~2. The XOR cancels both
    // complements.
    const std::uint8_t b =
        u8(u8((not_s8 ^ s[9]) + (s[10] & not_s11)) ^ u8((s[12] ^ not_s13) + (s[14] ^ s[15])));
    return u8(a + b);
}

std::uint8_t mix_output_byte(const cipher_state& state, const position_table& tab, const std::uint8_t* half,
                             int i) {
    std::uint8_t operands[16];
    for (int k = 0; k < 16; ++k) {
        operands[k] = state.sbox[half[tab[i][k]]];
    }
    return mix_operands(operands);
}

void check_stage_count(int stage_count) {
    if (stage_count < 1 || stage_count > max_stages) {
        std::abort();  // no caller passes one; the stage rows would overflow
    }
}

// Fills the stage rows for stage_count - 1 rounds of `round` and returns the last stage.
template <typename Round>
int run_stages(cipher_state& state, const std::uint8_t* input, int stage_count, Round round) {
    check_stage_count(stage_count);
    // Both halves are copied before any round runs; a count of 1 runs none and returns row 0.
    std::memcpy(state.left[0].data(), input, half_size);
    std::memcpy(state.right[0].data(), input + half_size, half_size);
    for (int s = 1; s < stage_count; ++s) {
        round(state, state.right[s - 1].data());
        for (int j = 0; j < half_size; ++j) {
            state.left[s][j] = state.right[s - 1][j];
            state.right[s][j] = state.left[s - 1][j] ^ state.round_out[j];
        }
    }
    return stage_count - 1;
}

}  // namespace

void round_fixed(cipher_state& state, const std::uint8_t* half) {
    for (int i = 0; i < half_size; ++i) {
        state.round_out[i] = mix_output_byte(state, nibble_fixed, half, i);
    }
}

void round_keyed(cipher_state& state, const std::uint8_t* half) {
    for (int i = 0; i < half_size; ++i) {
        const std::uint8_t t = mix_output_byte(state, state.nibble_keyed, half, i);
        // The sum wraps modulo 256; byte_perm[i] makes equal mixes differ between output
        // positions.
        state.round_out[i] = static_cast<std::uint8_t>(t + state.byte_perm[t] + state.byte_perm[i]);
    }
}

void feistel_fixed(cipher_state& state, const std::uint8_t* input, int stage_count) {
    const int m = run_stages(state, input, stage_count, round_fixed);
    std::memcpy(state.block_out.data(), state.left[m].data(), half_size);
    std::memcpy(state.block_out.data() + half_size, state.right[m].data(), half_size);
}

void feistel_keyed(cipher_state& state, const std::uint8_t* input, int stage_count) {
    const int m = run_stages(state, input, stage_count, round_keyed);
    // Right goes first so that a second pass starts with right[m - 1] as its right half,
    // recomputes the last round's output and cancels it.
    std::memcpy(state.block_out.data(), state.right[m].data(), half_size);
    std::memcpy(state.block_out.data() + half_size, state.left[m].data(), half_size);
}

}  // namespace quorvan
