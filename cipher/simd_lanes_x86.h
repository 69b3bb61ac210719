// The x86 lane types of the vector templates (simd_round.h): SSSE3 byte shuffles with
// SSE4.1 blends at 128 bits, AVX2 at 256 bits.
//
// Only for files compiled with at least SSSE3 and SSE4.1; lanes256 and pair256 also need
// AVX2.  In an unnamed namespace, as simd_round.h explains.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "cipher/simd_round.h"

namespace quorvan {
namespace {

// Lanes of b where bit 7 of mask is set, of a elsewhere: one blend instruction, written
// as such.  GCC 12 reads the blend intrinsics as a select on mask < 0, and where blends
// share a mask it computes that comparison once into a register of its own (a compare
// with zero and a zeroing per shared mask) or, with the mask made opaque, copies it for
// every use: 16 compares, or 37 register moves, a round of the decryption kernel
// (bench/RESULTS.md).  The statement has no side effect, so the compiler still
// schedules it as any instruction.
template <class Reg>
inline Reg blend_bytes(Reg a, Reg b, Reg mask) {
#if defined(__AVX__)
    Reg r;
    __asm__("vpblendvb %3, %2, %1, %0" : "=x"(r) : "x"(a), "x"(b), "x"(mask));
    return r;
#else
    // The SSE4.1 form takes its mask in xmm0 and overwrites a.
    __asm__("pblendvb %1, %0" : "+x"(a) : "x"(b), "Yz"(mask));
    return a;
#endif
}

// table[x] in every lane, for G registers at once, each table row loaded once for all.
// A shuffle reads only the low four bits of its index and yields zero where bit 7 is
// set, so row c (x < 128) and row c + 8 (x >= 128, index x ^ 0x80) share one OR; that
// leaves eight candidates, one per value of bits 4..6, which a three-level blend picks
// from.  Blends test bit 7, so the masks are x shifted left by 1, 2 and 3 (byte adds:
// the shuffle ports are the scarce ones).
template <class V, int G>
inline void blend_tree_lookup(const std::uint8_t* table, const typename V::reg (&x)[G],
                              typename V::reg (&out)[G]) {
    using reg = typename V::reg;
    const reg top = V::splat(0x80);
    reg pick[3][G];  // pick[0]: bit 6 at bit 7; pick[1]: bit 5; pick[2]: bit 4
    for (int g = 0; g < G; ++g) {
        pick[0][g] = V::add(x[g], x[g]);
        pick[1][g] = V::add(pick[0][g], pick[0][g]);
        pick[2][g] = V::add(pick[1][g], pick[1][g]);
    }
    reg level[G][4];
    // Candidates C and C + 1 (rows C, C + 8, C + 1, C + 9), C even, into level[g][C / 2].
    const auto candidate_pair = [&]<int C>() {
        const reg low0 = V::row(table + 16 * C);
        const reg high0 = V::row(table + 16 * (C + 8));
        const reg low1 = V::row(table + 16 * (C + 1));
        const reg high1 = V::row(table + 16 * (C + 9));
        for (int g = 0; g < G; ++g) {
            const reg xh = V::bxor(x[g], top);
            const reg even = V::bor(V::shuffle(low0, x[g]), V::shuffle(high0, xh));
            const reg odd = V::bor(V::shuffle(low1, x[g]), V::shuffle(high1, xh));
            level[g][C / 2] = V::select(even, odd, pick[2][g]);
        }
    };
    candidate_pair.template operator()<0>();
    candidate_pair.template operator()<2>();
    candidate_pair.template operator()<4>();
    candidate_pair.template operator()<6>();
    for (int g = 0; g < G; ++g) {
        const reg low = V::select(level[g][0], level[g][1], pick[1][g]);
        const reg high = V::select(level[g][2], level[g][3], pick[1][g]);
        out[g] = V::select(low, high, pick[0][g]);
    }
}

// table[x] for G registers, for the shortest latency: candidate c as in
// blend_tree_lookup (rows c and c + 8) answers the lanes
// whose bits 4..6 are c.  The blend before candidate c tests bit 7 of
// (x & 0x70) + 0x80 - 16c, which is set exactly where those bits are at least c, so the
// chain ends on the right candidate; each mask is the one before minus 16, one add
// with a constant that stays in a register, ready long before its blend.
template <class V, int G>
inline void blend_chain_lookup(const std::uint8_t* table, const typename V::reg (&x)[G],
                               typename V::reg (&out)[G]) {
    using reg = typename V::reg;
    const reg top = V::splat(0x80);
    const reg bits_4_to_6 = V::splat(0x70);
    const reg minus_16 = V::splat(0xf0);
    reg flipped[G];
    reg at_least[G];
    for (int g = 0; g < G; ++g) {
        flipped[g] = V::bxor(x[g], top);
        at_least[g] = V::add(V::band(x[g], bits_4_to_6), bits_4_to_6);  // 0x80 - 16 * 1
    }
    for (int c = 0; c < 8; ++c) {
        const reg low = V::row(table + 16 * c);
        const reg high = V::row(table + 16 * (c + 8));
        for (int g = 0; g < G; ++g) {
            const reg from_low = V::shuffle(low, x[g]);
            const reg from_high = V::shuffle(high, flipped[g]);
            const reg candidate = V::bor(from_low, from_high);
            if (c == 0) {
                out[g] = candidate;
            } else {
                out[g] = V::select(out[g], candidate, at_least[g]);
                at_least[g] = V::add(at_least[g], minus_16);
            }
        }
    }
}

// One block's two halves per register pair, one block per step.
struct lanes128 : one_block_lanes<lanes128> {
    using reg = __m128i;

    static reg row(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const reg*>(p)); }
    // A column of a column_table (32-byte aligned; its first 16 bytes).
    static reg column(const std::uint8_t* p) { return _mm_load_si128(reinterpret_cast<const reg*>(p)); }
    static reg splat(std::uint8_t v) { return _mm_set1_epi8(static_cast<char>(v)); }
    static reg bxor(reg a, reg b) { return _mm_xor_si128(a, b); }
    static reg bor(reg a, reg b) { return _mm_or_si128(a, b); }
    static reg band(reg a, reg b) { return _mm_and_si128(a, b); }
    static reg andnot(reg a, reg b) { return _mm_andnot_si128(a, b); }  // ~a & b
    static reg add(reg a, reg b) { return _mm_add_epi8(a, b); }
    static reg sub(reg a, reg b) { return _mm_sub_epi8(a, b); }
    // Lane i receives table[index[i] & 15], or zero where bit 7 of index[i] is set.
    static reg shuffle(reg table, reg index) { return _mm_shuffle_epi8(table, index); }
    // Lanes of b where bit 7 of mask is set, of a elsewhere.
    static reg select(reg a, reg b, reg mask) { return blend_bytes(a, b, mask); }
    // One register at a time: the look-ups of several registers interleaved keep all
    // their masks and partial trees live at once and spill; one at a time measured 10%
    // faster on four registers (bench/RESULTS.md).  GCC loads each row once for all
    // the registers here; loading it per register, as lanes256 does, measured the same.
    template <int G>
    static void lookup(const std::uint8_t* table, const reg (&x)[G], reg (&out)[G]) {
        for (int g = 0; g < G; ++g) {
            const reg one[1] = {x[g]};
            reg result[1];
            blend_tree_lookup<lanes128, 1>(table, one, result);
            out[g] = result[0];
        }
    }
    static void put(std::uint8_t* p, reg r) { _mm_storeu_si128(reinterpret_cast<reg*>(p), r); }
};

// Two keyed round functions side by side at 128 bits.
using pair128 = paired_registers<lanes128>;

#if defined(__AVX2__)
// Two blocks per register pair: `first` in the low lanes, `second` in the high lanes.
struct lanes256 {
    using reg = __m256i;
    static constexpr int blocks_per_reg = 2;

    // A 16-byte table row in both lanes: one load, no shuffle.
    static reg row(const std::uint8_t* p) {
        return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    // A column of a column_table, already in both lanes: a plain aligned load.
    static reg column(const std::uint8_t* p) { return _mm256_load_si256(reinterpret_cast<const reg*>(p)); }
    static reg splat(std::uint8_t v) { return _mm256_set1_epi8(static_cast<char>(v)); }
    static reg bxor(reg a, reg b) { return _mm256_xor_si256(a, b); }
    static reg bor(reg a, reg b) { return _mm256_or_si256(a, b); }
    static reg band(reg a, reg b) { return _mm256_and_si256(a, b); }
    static reg andnot(reg a, reg b) { return _mm256_andnot_si256(a, b); }
    static reg add(reg a, reg b) { return _mm256_add_epi8(a, b); }
    static reg sub(reg a, reg b) { return _mm256_sub_epi8(a, b); }
    static reg shuffle(reg table, reg index) { return _mm256_shuffle_epi8(table, index); }
    static reg select(reg a, reg b, reg mask) { return blend_bytes(a, b, mask); }
    // One register at a time, as lanes128::lookup (5% faster here), each register's
    // look-up loading the rows for itself: GCC otherwise loads each row once for all the
    // registers of a round and keeps the 32 rows live across their look-ups, which
    // spills (34 spill stores a round of four register pairs against 8, 2% slower).
    // The barrier is volatile because GCC merges identical plain asm statements; the
    // loop is unrolled because GCC leaves a loop around a volatile statement rolled.
    template <int G>
    static void lookup(const std::uint8_t* table, const reg (&x)[G], reg (&out)[G]) {
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            const std::uint8_t* rows = table;
            __asm__ volatile("" : "+r"(rows));
            const reg one[1] = {x[g]};
            reg result[1];
            blend_tree_lookup<lanes256, 1>(rows, one, result);
            out[g] = result[0];
        }
    }

    static reg whole(const std::uint8_t* p) {
        return _mm256_loadu_si256(reinterpret_cast<const reg*>(p));
    }
    static void load(const std::uint8_t* first, const std::uint8_t* second, reg& lo, reg& hi) {
        const reg a = whole(first);
        const reg b = whole(second);
        lo = _mm256_permute2x128_si256(a, b, 0x20);
        hi = _mm256_permute2x128_si256(a, b, 0x31);
    }
    static void xor_block(const std::uint8_t* first, const std::uint8_t* second, reg& lo, reg& hi) {
        reg plo;
        reg phi;
        load(first, second, plo, phi);
        lo = bxor(lo, plo);
        hi = bxor(hi, phi);
    }
    static void store(std::uint8_t* first, std::uint8_t* second, reg lo, reg hi) {
        _mm256_storeu_si256(reinterpret_cast<reg*>(first), _mm256_permute2x128_si256(lo, hi, 0x20));
        _mm256_storeu_si256(reinterpret_cast<reg*>(second), _mm256_permute2x128_si256(lo, hi, 0x31));
    }
};

// Two keyed round functions in the two lanes of one 256-bit register: the cost of one.
// Entering and leaving the high lane costs about five cycles, less than the second
// function costs at 128 bits.
struct pair256 {
    using lanes = lanes128;
    using reg = __m128i;
    static void both(const round_view& v, reg a, reg b, reg& fa, reg& fb) {
        const __m256i in[1] = {_mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1)};
        __m256i out[1];
        round_function<lanes256, true, 1>(v, in, out);
        fa = _mm256_castsi256_si128(out[0]);
        fb = _mm256_extracti128_si256(out[0], 1);
    }
};
#endif

}  // namespace
}  // namespace quorvan
