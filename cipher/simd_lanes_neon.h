// The AArch64 lane type of the vector templates (simd_round.h): Advanced SIMD (NEON),
// which every AArch64 processor has, one 16-byte half per register.
//
// In an unnamed namespace, as simd_round.h explains.
#pragma once

#include <arm_neon.h>

#include <cstdint>

#include "cipher/simd_round.h"

namespace quorvan {
namespace {

struct lanes_neon : one_block_lanes<lanes_neon> {
    using reg = uint8x16_t;

    static reg row(const std::uint8_t* p) { return vld1q_u8(p); }
    // A column of a column_table: its first 16 bytes.
    static reg column(const std::uint8_t* p) { return vld1q_u8(p); }
    static reg bxor(reg a, reg b) { return veorq_u8(a, b); }
    static reg bor(reg a, reg b) { return vorrq_u8(a, b); }
    static reg andnot(reg a, reg b) { return vbicq_u8(b, a); }  // ~a & b
    static reg add(reg a, reg b) { return vaddq_u8(a, b); }
    static reg sub(reg a, reg b) { return vsubq_u8(a, b); }
    // Lane i receives table[index[i]]; an index of 16 or more gives zero.
    static reg shuffle(reg table, reg index) { return vqtbl1q_u8(table, index); }

    // table[x] in every lane, for G registers at once so that each quarter is loaded once.
    // A four-register lookup covers 64 entries and gives zero for an index of 64 or more,
    // so quarter c answers exactly the lanes where x ^ 64c is below 64 (those whose top
    // two bits are c), and the four answers OR together.  The four lookups are
    // independent: the OR tree puts two steps on the dependent path where a chain of
    // extending lookups (vqtbx4q_u8) would put three more lookups, and an extending
    // lookup costs more than a lookup and an OR on Neoverse N1 (bench/RESULTS.md).  The
    // whole table is loaded whatever x holds: no byte of the data or the key picks an
    // address.
    template <int G>
    static void lookup(const std::uint8_t* table, const reg (&x)[G], reg (&out)[G]) {
        reg part[4][G];
        for (int c = 0; c < 4; ++c) {
            const uint8x16x4_t quarter = vld1q_u8_x4(table + 64 * c);
            const reg offset = vdupq_n_u8(static_cast<std::uint8_t>(64 * c));
            for (int g = 0; g < G; ++g) {
                part[c][g] = vqtbl4q_u8(quarter, c == 0 ? x[g] : veorq_u8(x[g], offset));
            }
        }
        for (int g = 0; g < G; ++g) {
            out[g] = vorrq_u8(vorrq_u8(part[0][g], part[1][g]), vorrq_u8(part[2][g], part[3][g]));
        }
    }
    static void put(std::uint8_t* p, reg r) { vst1q_u8(p, r); }
};

}  // namespace
}  // namespace quorvan
