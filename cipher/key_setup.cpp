#include "cipher/key_setup.h"

#include <array>
#include <type_traits>

#include "cipher/constants.h"
#include "cipher/key_setup_paths.h"
#include "cipher/path_kernels.h"
#include "platform/secure_zero.h"

namespace quorvan {
namespace {

constexpr int schedule_stage_count = 32;  // 31 rounds per mixing pass
constexpr int draw_stage_count = 4;       // 3 rounds per generator draw
constexpr int passes_per_half = 4;        // passes before and after the permutation fill
constexpr int candidate_byte = 7;

// Key byte k lands on the sbox positions n with n mod 20 = k; applied twice it cancels.
void xor_key_into_sbox(cipher_state& state, const std::uint8_t* key) {
    for (int n = 0; n < 256; ++n) {
        state.sbox[n] ^= key[n % key_length];
    }
}

// The schedule's transform: feistel_fixed of `input`, result in block_out, reading sbox
// as it stands at the call (the passes change it between calls).  draws(state, n) runs n
// generator draws, each feistel_fixed(block_out, 4) in place.
struct reference_fixed {
    void operator()(cipher_state& state, const std::uint8_t* input, int stage_count) const {
        feistel_fixed(state, input, stage_count);
    }
    void draws(cipher_state& state, int count) const {
        for (int d = 0; d < count; ++d) {
            feistel_fixed(state, state.block_out.data(), draw_stage_count);
        }
    }
};

// feistel_fixed through one path's kernel.  feistel_fixed hands on its last stage as it
// stands (left, then right), so n draws in a row are one transform of n * 3 + 1 stages:
// a rejection and the draw after it cost one call.
struct kernel_fixed {
    const path_kernels& kernels;
    void operator()(cipher_state& state, const std::uint8_t* input, int stage_count) const {
        kernels.fixed_block(state.sbox.data(), input, state.block_out.data(), stage_count);
    }
    void draws(cipher_state& state, int count) const {
        (*this)(state, state.block_out.data(), count * (draw_stage_count - 1) + 1);
    }
};

template <typename Fixed>
void mixing_pass_with(const Fixed& fixed, cipher_state& state, block& schedule_block) {
    fixed(state, schedule_block.data(), schedule_stage_count);
    for (int n = 0; n < 256; ++n) {
        state.sbox[n] ^= state.block_out[n % block_length];
    }
    schedule_block = state.block_out;
}

// All ones when a == b, zero otherwise, for a, b below 2^63, without a comparison.
std::uint64_t equal_mask(std::uint64_t a, std::uint64_t b) {
    return 0 - (((a ^ b) - 1) >> 63);
}

// Hides a value from the optimiser.  Without it, x86 compilers fold the shifts below into
// bit-test instructions (bt, bts), which are register operations on the processor but
// which valgrind models through memory, as an address made of the bit number: the
// constant-time check would report an address that the processor never forms.
inline void opaque(std::uint64_t& v) {
    __asm__("" : "+r"(v));
}

// The values accepted so far, as a bit set of `Words` 64-bit words.  A value's word is
// picked by masks over every word and its bit by a shift, so neither a look-up nor an
// insertion reads or writes at an address that follows the value.
template <int Words>
class taken_set {
public:
    // 1 when v is in the set, else 0; v < 64 * Words.
    std::uint64_t has(unsigned v) const {
        std::uint64_t bit = 0;
        for (int w = 0; w < Words; ++w) {
            bit |= (words_[w] << (63 - v % 64)) & equal_mask(w, v / 64);
        }
        return bit >> 63;
    }
    void add(unsigned v) {
        std::uint64_t bit = std::uint64_t{1} << (v % 64);
        opaque(bit);
        for (int w = 0; w < Words; ++w) {
            words_[w] |= bit & equal_mask(w, v / 64);
        }
    }
    ~taken_set() { secure_zero(words_.data(), sizeof words_); }

private:
    std::array<std::uint64_t, Words> words_{};
};

// Each candidate is block_out[7] mod size after a draw; a candidate equal to an entry
// already accepted is discarded and costs one extra draw, which runs together with the
// draw of the next candidate.  `size` is a compile-time 16 or 256, which turns the
// modulo into a mask and sizes the taken set.
//
// Kept out of line: the test of each candidate against the taken set is the one branch
// of key setup that follows the key (it decides how many draws the fill makes, which the
// file format fixes), and the constant-time check names this function as its only place.
template <typename Fixed, typename Size>
[[gnu::noinline]] void fill_permutation_with(const Fixed& fixed, cipher_state& state, std::uint8_t* target,
                                             Size size) {
    taken_set<(size + 63) / 64> taken;
    int draws = 1;
    for (int c = 0; c < size;) {
        fixed.draws(state, draws);
        const auto candidate = static_cast<unsigned>(state.block_out[candidate_byte] % size);
        if (taken.has(candidate) != 0) {
            draws = 2;
        } else {
            taken.add(candidate);
            target[c++] = static_cast<std::uint8_t>(candidate);
            draws = 1;
        }
    }
}

template <typename Fixed>
void key_setup_with(const Fixed& fixed, cipher_state& state, const std::uint8_t* key) {
    for (int n = 0; n < 256; ++n) {
        state.sbox[n] = sbox_base[n];
    }
    xor_key_into_sbox(state, key);

    block schedule_block = schedule_seed;
    for (int p = 0; p < passes_per_half; ++p) {
        mixing_pass_with(fixed, state, schedule_block);
    }
    // The generator runs on from block_out, which the fourth pass left equal to
    // schedule_block, through all sixteen rows and then byte_perm without a reset.
    for (auto& row : state.nibble_keyed) {
        fill_permutation_with(fixed, state, row.data(), std::integral_constant<int, 16>{});
    }
    fill_permutation_with(fixed, state, state.byte_perm.data(), std::integral_constant<int, 256>{});

    xor_key_into_sbox(state, key);
    for (int p = 0; p < passes_per_half; ++p) {
        mixing_pass_with(fixed, state, schedule_block);
    }
}

}  // namespace

void fill_permutation(cipher_state& state, std::uint8_t* target, int size) {
    if (size == 16) {
        fill_permutation_with(reference_fixed{}, state, target, std::integral_constant<int, 16>{});
    } else {
        fill_permutation_with(reference_fixed{}, state, target, std::integral_constant<int, 256>{});
    }
}

void key_setup(cipher_state& state, const std::uint8_t* key) {
    key_setup_on_path(state, key, fastest_path());
}

void key_setup_reference(cipher_state& state, const std::uint8_t* key) {
    key_setup_with(reference_fixed{}, state, key);
}

void key_setup_on_path(cipher_state& state, const std::uint8_t* key, cipher_path path) {
    key_setup_with(kernel_fixed{kernels_for(path)}, state, key);
}

}  // namespace quorvan
