// CBC encryption on x86, written in the order its instructions should issue.
//
// Encryption is one dependent chain, so what counts is the latency of a round, not its
// throughput.  Zen 3 and recent Intel cores issue the oldest ready instruction first, so
// the order of the source is the priority of each instruction: every value is computed
// just before its first use, and the combining trees are shaped so that the operands
// gathered last sit nearest the root.  Per round (cycles at two shuffles a cycle):
//   1. u = sbox[x]: sixteen row shuffles in eight pairs; pair c (rows c and c + 8, the
//      second through the index x ^ 0x80, which a shuffle reads as zero where bit 7
//      is set) makes candidate c for the lanes whose bits 4..6 are c.  A chain of
//      blends, each taking candidate c where bits 4..6 >= c, follows the shuffles one
//      candidate a cycle, so u is ready two steps after the last pair (a balanced tree
//      of blends needs four);
//   2. t = the two mixes over sixteen operand gathers: the operands of the deepest
//      subtrees first, s4 and s5 last, where ((s6 ^ s7) + s4) + s5 leaves s5 three
//      steps from t;
//   3. folded[t] as in step 1, then + bias and ^ left.
// The rows are loaded from memory in every round (they sit in the first-level cache) and
// the columns are memory operands of the gathers: the loads have ports of their own.
//
// The last round of one block runs beside the first round of the next (see
// keyed_chain_simd in simd_round.h for why they can): with AVX2 in the two 128-bit lanes
// of one register, every other round with both lanes holding the same value, so that a
// block needs one lane crossing (a swap of the lanes, after the pair) and no insert or
// extract; with SSSE3 in two registers.
//
// Only for files compiled with at least SSSE3 and SSE4.1, and dual_lane_pair with AVX2.
// In an unnamed namespace, as simd_round.h explains.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "cipher/simd_lanes_x86.h"

namespace quorvan {
namespace {

// The mix sum t for G registers of substituted halves u, the gathers in the order of
// step 2 above.
template <class V, int G>
inline void chain_mix(const std::uint8_t* columns, const typename V::reg (&u)[G], typename V::reg (&t)[G]) {
    using reg = typename V::reg;
    constexpr int stride = sizeof(column_table::value_type);
    const auto s = [&](int g, int k) { return V::shuffle(u[g], V::column(columns + stride * k)); };
    // Operands k, k + 1, k + 2, k + 3 of register g, gathered in that order.
    const auto four = [&](int g, int k, reg(&o)[4]) {
        for (int j = 0; j < 4; ++j) {
            o[j] = s(g, k + j);
        }
    };
    reg a1[G];
    for (int g = 0; g < G; ++g) {
        reg o[4];
        four(g, 0, o);
        a1[g] = V::add(V::bor(o[0], o[1]), V::bor(o[2], o[3]));
    }
    reg b1[G];
    for (int g = 0; g < G; ++g) {
        reg o[4];
        four(g, 8, o);
        b1[g] = V::sub(V::bxor(o[0], o[1]), V::andnot(o[3], o[2]));
    }
    reg q[G];
    for (int g = 0; g < G; ++g) {
        reg o[4];
        four(g, 12, o);
        q[g] = V::bxor(b1[g], V::sub(V::bxor(o[0], o[1]), V::bxor(o[2], o[3])));
    }
    reg a2[G];
    for (int g = 0; g < G; ++g) {
        const reg s6 = s(g, 6);
        const reg s7 = s(g, 7);
        const reg s4 = s(g, 4);
        a2[g] = V::add(V::bxor(s6, s7), s4);
        // Opaque, so that the compiler cannot regroup (s6 ^ s7) + s4 + s5 and put s5,
        // gathered last, one step deeper.
        __asm__("" : "+x"(a2[g]));
    }
    for (int g = 0; g < G; ++g) {
        const reg s5 = s(g, 5);
        t[g] = V::add(V::bxor(a1[g], V::add(a2[g], s5)), q[g]);
    }
}

// round_keyed on G registers: f = folded[t] + bias.
template <class V, int G>
inline void chain_round(const round_view& v, const typename V::reg (&x)[G], typename V::reg (&f)[G]) {
    using reg = typename V::reg;
    reg u[G];
    blend_chain_lookup<V, G>(v.sbox, x, u);
    reg t[G];
    chain_mix<V, G>(v.columns, u, t);
    blend_chain_lookup<V, G>(v.folded, t, f);
    const reg bias = V::row(v.bias);
    for (int g = 0; g < G; ++g) {
        f[g] = V::add(f[g], bias);
    }
}

#if defined(__AVX2__)
// The paired round with AVX2: one register, the block's half in the low lane and the
// next block's in the high lane; every other round holds its half in both lanes.
struct dual_lane_pair {
    using lanes = lanes256;
    using reg = __m256i;
    static constexpr int width = 1;
    using fallback = pair256;

    // A 16-byte half in both lanes.
    static reg half(const std::uint8_t* p) { return lanes256::row(p); }
    static void put(std::uint8_t* p, reg r) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(r));
    }
    static reg zero() { return _mm256_setzero_si256(); }
    // The last right half of block i is base ^ f; the pair's input is that half in the
    // low lane and, in the high lane, the first right input of block i + 1 (that half ^
    // its plaintext `next_hi`), which is also that block's left half after its first
    // round.  XORed into base first, so that f, the latest result, meets one XOR.
    static void enter(reg base, reg f, const std::uint8_t* next_hi, reg (&x)[1], reg& last_right,
                      reg& next_left) {
        const reg plain = half(next_hi);
        const reg high_only = _mm256_blend_epi32(zero(), plain, 0xf0);
        x[0] = lanes256::bxor(lanes256::bxor(base, high_only), f);
        last_right = lanes256::bxor(base, f);
        next_left = lanes256::bxor(lanes256::bxor(base, plain), f);
    }
    // The next block's right half after its first round, k ^ F(low) ^ F(high), in both
    // lanes: k ^ the pair's result, ^ that result with its lanes swapped.
    static reg leave(const reg (&fp)[1], reg k) {
        return lanes256::bxor(lanes256::bxor(k, fp[0]), _mm256_permute2x128_si256(fp[0], fp[0], 0x01));
    }
};

#endif

// The paired round with SSSE3: two registers side by side.
struct two_register_pair {
    using lanes = lanes128;
    using reg = __m128i;
    static constexpr int width = 2;
    using fallback = pair128;

    static reg half(const std::uint8_t* p) { return lanes128::row(p); }
    static void put(std::uint8_t* p, reg r) { lanes128::put(p, r); }
    static reg zero() { return _mm_setzero_si128(); }
    static void enter(reg base, reg f, const std::uint8_t* next_hi, reg (&x)[2], reg& last_right,
                      reg& next_left) {
        x[0] = lanes128::bxor(base, f);
        x[1] = lanes128::bxor(lanes128::bxor(base, half(next_hi)), f);
        last_right = x[0];
        next_left = x[1];
    }
    static reg leave(const reg (&fp)[2], reg k) { return lanes128::bxor(lanes128::bxor(k, fp[0]), fp[1]); }
};

// One round on one register: (left, right) becomes (right, left ^ F(right)).
template <class V>
inline void chain_step(const round_view& v, typename V::reg& left, typename V::reg& right) {
    const typename V::reg x[1] = {right};
    typename V::reg f[1];
    chain_round<V, 1>(v, x, f);
    const typename V::reg next = V::bxor(left, f[0]);
    left = right;
    right = next;
}

// The chain over blocks of stage_count - 1 >= 2 rounds (Fixed of them, when not 0).
template <class Pair, int Fixed>
void keyed_chain_rounds(const keyed_tables& t, std::uint8_t* chain, const std::uint8_t* in, std::uint8_t* out,
                        std::size_t blocks, int stage_count) {
    using V = typename Pair::lanes;
    using reg = typename Pair::reg;
    const int rounds = Fixed > 0 ? Fixed : stage_count - 1;
    round_view v = keyed_view(t);
    // Block 0 after its first round.
    reg left = V::bxor(Pair::half(in), Pair::half(chain));
    reg right = V::bxor(Pair::half(in + half_size), Pair::half(chain + half_size));
    chain_step<V>(v, left, right);
    for (std::size_t i = 0;; ++i) {
        // Rounds 2 .. rounds - 1 of block i, the last of them leaving its right half as
        // base ^ f for the pair to take apart.
        reg base = right;
        reg f = Pair::zero();
        reg before_last = left;
        if (rounds >= 3) {
            for (int s = 2; s < rounds - 1; ++s) {
                table_barrier(v);
                chain_step<V>(v, left, right);
            }
            table_barrier(v);
            const reg x[1] = {right};
            reg fr[1];
            chain_round<V, 1>(v, x, fr);
            base = left;
            f = fr[0];
            before_last = right;
        }
        table_barrier(v);
        std::uint8_t* dst = out + i * block_length;
        if (i + 1 == blocks) {
            const reg x[1] = {V::bxor(base, f)};
            reg fr[1];
            chain_round<V, 1>(v, x, fr);
            const reg c_lo = V::bxor(before_last, fr[0]);
            Pair::put(dst, c_lo);
            Pair::put(dst + half_size, x[0]);
            Pair::put(chain, c_lo);
            Pair::put(chain + half_size, x[0]);
            return;
        }
        const std::uint8_t* next = in + (i + 1) * block_length;
        reg x[Pair::width];
        reg last_right;
        reg next_left;
        Pair::enter(base, f, next + half_size, x, last_right, next_left);
        reg fp[Pair::width];
        chain_round<V, Pair::width>(v, x, fp);
        Pair::put(dst, V::bxor(before_last, fp[0]));
        Pair::put(dst + half_size, last_right);
        right = Pair::leave(fp, V::bxor(Pair::half(next), before_last));
        left = next_left;
    }
}

// CBC encryption: out[i] = T(in[i] ^ chain), as keyed_chain_simd, whose edge cases (fewer
// than two rounds a block) it hands to that template.  The data's stage count gets a
// copy of its own with the rounds unrolled.
template <class Pair>
void keyed_chain_x86(const keyed_tables& t, std::uint8_t* chain, const std::uint8_t* in, std::uint8_t* out,
                     std::size_t blocks, int stage_count) {
    if (stage_count < 3 || blocks == 0) {
        keyed_chain_simd<typename Pair::fallback>(t, chain, in, out, blocks, stage_count);
    } else if (stage_count == data_stage_count) {
        keyed_chain_rounds<Pair, data_stage_count - 1>(t, chain, in, out, blocks, stage_count);
    } else {
        keyed_chain_rounds<Pair, 0>(t, chain, in, out, blocks, stage_count);
    }
}

}  // namespace
}  // namespace quorvan
