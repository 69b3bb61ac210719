// The round functions and Feistel transforms as byte-sliced vector code, written once
// over a lane type and compiled by each vector path with its own instruction set.
//
// A register holds one 16-byte half (128-bit) or the halves of two blocks, one per
// 128-bit lane (256-bit); byte shuffles work within a lane, so the two blocks never mix.
// One round:
//   1. u = sbox[half], a 256-entry lookup in all lanes at once (V::lookup);
//   2. operand k of every output byte is one shuffle of u by column k of the position
//      table: lane i receives u[tab[i][k]];
//   3. the two mixes are lane-wise byte arithmetic.  (~a ^ b) + c = ~((a ^ b) - c), so
//      the second mix is ((s8^s9) - (s10 & ~s11)) ^ ((s12^s13) - (s14^s15)): its NOTs
//      cancel in the XOR;
//   4. the keyed round adds folded[t] + bias[i], one more lookup.
// Tables are loaded from memory in every round (see table_barrier), where they sit in
// the first-level cache; the loop then never spills them.
//
// A lane type V (simd_lanes_x86.h, simd_lanes_neon.h) supplies what differs between
// instruction sets:
//   reg, blocks_per_reg           the register and how many blocks it carries;
//   row(p), column(p)             a 16-byte table row in every lane; a column of a
//                                 column_table (32-byte aligned);
//   bxor, bor, add, sub,          lane-wise byte arithmetic; andnot(a, b) is ~a & b;
//   andnot
//   shuffle(table, index)         lane i receives table[index[i]], index[i] in 0..15,
//                                 within each 128-bit lane;
//   lookup<G>(table, x, out)      out[g] = table[x[g]] in every lane, for a 256-byte
//                                 table, G registers at once (each instruction set
//                                 has its own way: x86 a shuffle and select tree,
//                                 NEON its four-register table lookups);
//   load, xor_block, store        between memory and the (lo, hi) register pair of
//                                 blocks_per_reg blocks (one_block_lanes below makes
//                                 them from row and a 16-byte store, put).
//
// Everything is in an unnamed namespace: each including file gets its own copy for its
// own instruction set, so no wider instruction can leak into a narrower path through a
// shared inline definition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cipher/path_kernels.h"

namespace quorvan {
namespace {

// The memory side of a lane type V with one block's halves per register pair, from V's
// row load and its 16-byte store put(p, r); V derives from it.
template <class V>
struct one_block_lanes {
    static constexpr int blocks_per_reg = 1;

    // Block `first` into (lo, hi); `second` is unused at this width.
    template <class Reg>
    static void load(const std::uint8_t* first, const std::uint8_t*, Reg& lo, Reg& hi) {
        lo = V::row(first);
        hi = V::row(first + half_size);
    }
    // XORs the block at `first` into the output halves (lo, hi).
    template <class Reg>
    static void xor_block(const std::uint8_t* first, const std::uint8_t*, Reg& lo, Reg& hi) {
        lo = V::bxor(lo, V::row(first));
        hi = V::bxor(hi, V::row(first + half_size));
    }
    template <class Reg>
    static void store(std::uint8_t* first, std::uint8_t*, Reg lo, Reg hi) {
        V::put(first, lo);
        V::put(first + half_size, hi);
    }
};

// Where one round reads its tables.
struct round_view {
    const std::uint8_t* sbox;
    const std::uint8_t* folded;   // keyed rounds only
    const std::uint8_t* bias;     // keyed rounds only
    const std::uint8_t* columns;  // a column_table
};

inline round_view keyed_view(const keyed_tables& t) {
    return {t.sbox.data(), t.folded.data(), t.bias.data(), t.columns[0].data()};
}
inline round_view fixed_view(const std::uint8_t* sbox) {
    return {sbox, nullptr, nullptr, fixed_columns()[0].data()};
}

// Makes the table pointers opaque once per round, so that the compiler reloads the
// table rows instead of hoisting forty-odd of them out of the round loop and spilling.
inline void table_barrier(round_view& v) {
    __asm__ volatile("" : "+r"(v.sbox), "+r"(v.folded), "+r"(v.bias), "+r"(v.columns));
}

// The two mixes and their sum, for every output byte, from the substituted half u.
template <class V>
inline typename V::reg mix(const std::uint8_t* columns, typename V::reg u) {
    using reg = typename V::reg;
    constexpr int stride = sizeof(column_table::value_type);
    const auto s = [&](int k) { return V::shuffle(u, V::column(columns + stride * k)); };
    const reg a1 = V::add(V::bor(s(0), s(1)), V::bor(s(2), s(3)));
    const reg a2 = V::add(V::add(s(4), s(5)), V::bxor(s(6), s(7)));
    const reg b1 = V::sub(V::bxor(s(8), s(9)), V::andnot(s(11), s(10)));
    const reg b2 = V::sub(V::bxor(s(12), s(13)), V::bxor(s(14), s(15)));
    return V::add(V::bxor(a1, a2), V::bxor(b1, b2));
}

// One round function on G registers of right halves.
template <class V, bool Keyed, int G>
inline void round_function(const round_view& v, const typename V::reg (&right)[G],
                           typename V::reg (&out)[G]) {
    using reg = typename V::reg;
    reg u[G];
    V::template lookup<G>(v.sbox, right, u);
    reg t[G];
    for (int g = 0; g < G; ++g) {
        t[g] = mix<V>(v.columns, u[g]);
    }
    if constexpr (Keyed) {
        V::template lookup<G>(v.folded, t, out);
        const reg bias = V::row(v.bias);
        for (int g = 0; g < G; ++g) {
            out[g] = V::add(out[g], bias);
        }
    } else {
        for (int g = 0; g < G; ++g) {
            out[g] = t[g];
        }
    }
}

// stage_count - 1 Feistel rounds on G register pairs; (left, right) end as the last stage.
template <class V, bool Keyed, int G>
inline void feistel_rounds(round_view v, typename V::reg (&left)[G], typename V::reg (&right)[G],
                           int stage_count) {
    using reg = typename V::reg;
    for (int s = 1; s < stage_count; ++s) {
        table_barrier(v);
        reg f[G];
        round_function<V, Keyed, G>(v, right, f);
        for (int g = 0; g < G; ++g) {
            const reg next = V::bxor(left[g], f[g]);
            left[g] = right[g];
            right[g] = next;
        }
    }
}

// G registers' worth of consecutive blocks through feistel_keyed; with `carry` non-null,
// CBC decryption, `carry` holding the ciphertext before in[0] and, on return, the last
// ciphertext of this run.  Every input is read before any output is written, so in may
// equal out.
template <class V, int G>
inline void keyed_group(const keyed_tables& t, std::uint8_t* carry, const std::uint8_t* in, std::uint8_t* out,
                        int stage_count) {
    using reg = typename V::reg;
    constexpr int step = V::blocks_per_reg * block_length;
    constexpr int second = (V::blocks_per_reg - 1) * block_length;
    reg left[G];
    reg right[G];
    for (int g = 0; g < G; ++g) {
        V::load(in + g * step, in + g * step + second, left[g], right[g]);
    }
    feistel_rounds<V, true, G>(keyed_view(t), left, right, stage_count);
    // feistel_keyed writes the last stage as right then left.
    if (carry != nullptr) {
        for (int g = 0; g < G; ++g) {
            const std::uint8_t* before = in + g * step - block_length;
            V::xor_block(g == 0 ? carry : before, before + second, right[g], left[g]);
        }
        std::memcpy(carry, in + (G * step - block_length), block_length);
    }
    for (int g = 0; g < G; ++g) {
        V::store(out + g * step, out + g * step + second, right[g], left[g]);
    }
}

// Runs of G registers, then single registers, then (at the wider width) a last odd block
// at width Narrow.
template <class V, int G, class Narrow>
void keyed_blocks_simd(const keyed_tables& t, const std::uint8_t* prev, const std::uint8_t* in,
                       std::uint8_t* out, std::size_t blocks, int stage_count) {
    std::uint8_t carry_bytes[block_length];
    std::uint8_t* carry = nullptr;
    if (prev != nullptr) {
        std::memcpy(carry_bytes, prev, block_length);
        carry = carry_bytes;
    }
    constexpr std::size_t per_group = static_cast<std::size_t>(G) * V::blocks_per_reg;
    std::size_t i = 0;
    for (; i + per_group <= blocks; i += per_group) {
        keyed_group<V, G>(t, carry, in + i * block_length, out + i * block_length, stage_count);
    }
    for (; i + V::blocks_per_reg <= blocks; i += V::blocks_per_reg) {
        keyed_group<V, 1>(t, carry, in + i * block_length, out + i * block_length, stage_count);
    }
    for (; i < blocks; ++i) {
        keyed_group<Narrow, 1>(t, carry, in + i * block_length, out + i * block_length, stage_count);
    }
}

// Two keyed round functions side by side in two registers of V: they share every table
// row load.
template <class V>
struct paired_registers {
    using lanes = V;
    using reg = typename V::reg;
    static void both(const round_view& v, reg a, reg b, reg& fa, reg& fb) {
        const reg in[2] = {a, b};
        reg out[2];
        round_function<V, true, 2>(v, in, out);
        fa = out[0];
        fb = out[1];
    }
};

// CBC encryption, one dependent chain in the one-block registers of Pair::lanes:
// out[i] = T(in[i] ^ chain).
//
// With m = stage_count - 1 >= 2 rounds, block i ends as (R[m], L[m]) = (L[m-1] ^ F(R[m-1]),
// R[m-1]), so the right input of block i+1, P[i+1]_hi ^ R[m-1], is known as soon as the
// last round of block i starts: that round and the first round of block i+1 run side by
// side (Pair::both).  Per block m - 1 round times lie on the dependent path, not m.
template <class Pair>
void keyed_chain_simd(const keyed_tables& t, std::uint8_t* chain, const std::uint8_t* in, std::uint8_t* out,
                      std::size_t blocks, int stage_count) {
    using V = typename Pair::lanes;
    using reg = typename V::reg;
    static_assert(V::blocks_per_reg == 1);
    round_view v = keyed_view(t);
    reg c_lo;
    reg c_hi;
    V::load(chain, nullptr, c_lo, c_hi);
    if (stage_count < 3 || blocks == 0) {
        for (std::size_t i = 0; i < blocks; ++i) {
            reg left[1];
            reg right[1];
            V::load(in + i * block_length, nullptr, left[0], right[0]);
            left[0] = V::bxor(left[0], c_lo);
            right[0] = V::bxor(right[0], c_hi);
            feistel_rounds<V, true, 1>(v, left, right, stage_count);
            c_lo = right[0];
            c_hi = left[0];
            V::store(out + i * block_length, nullptr, c_lo, c_hi);
        }
        V::store(chain, nullptr, c_lo, c_hi);
        return;
    }
    reg left[1];
    reg right[1];
    V::load(in, nullptr, left[0], right[0]);
    left[0] = V::bxor(left[0], c_lo);
    right[0] = V::bxor(right[0], c_hi);
    feistel_rounds<V, true, 1>(v, left, right, 2);  // the first round of block 0
    for (std::size_t i = 0;; ++i) {
        // Rounds 2 .. m-1 of block i; (left, right) is then stage m - 1.
        feistel_rounds<V, true, 1>(v, left, right, stage_count - 2);
        table_barrier(v);
        std::uint8_t* dst = out + i * block_length;
        if (i + 1 == blocks) {
            reg f[1];
            round_function<V, true, 1>(v, right, f);
            c_lo = V::bxor(left[0], f[0]);
            V::store(dst, nullptr, c_lo, right[0]);
            V::store(chain, nullptr, c_lo, right[0]);
            return;
        }
        reg next_lo;
        reg next_hi;
        V::load(in + (i + 1) * block_length, nullptr, next_lo, next_hi);
        const reg next_right = V::bxor(next_hi, right[0]);
        reg f;
        reg next_f;
        Pair::both(v, right[0], next_right, f, next_f);
        c_lo = V::bxor(left[0], f);
        V::store(dst, nullptr, c_lo, right[0]);
        // Block i+1 after its first round: left = its right input, right = its left
        // input (P_lo ^ C_lo) ^ F(right input).
        left[0] = next_right;
        right[0] = V::bxor(V::bxor(next_lo, c_lo), next_f);
    }
}

template <class V>
void fixed_block_simd(const std::uint8_t* sbox, const std::uint8_t* in, std::uint8_t* out, int stage_count) {
    using reg = typename V::reg;
    reg left[1];
    reg right[1];
    V::load(in, nullptr, left[0], right[0]);
    feistel_rounds<V, false, 1>(fixed_view(sbox), left, right, stage_count);
    // feistel_fixed writes the last stage as left then right.
    V::store(out, nullptr, left[0], right[0]);
}

}  // namespace
}  // namespace quorvan
