// The portable path: plain C++ for any processor, in which neither the key nor the data
// chooses a memory address or a branch, so that its cache footprint and its branch
// history are the same for every key and every block.
//
// Every secret byte lives in a 16-byte generic vector (SIMD registers where the
// processor has them, pairs of 64-bit words elsewhere) and only AND, OR, XOR, +, - and
// shifts by constant counts touch it; no comparison is used either, since a compiler may
// lower a vector comparison on a processor without one into branches.  Look-ups become
// scans over the whole table:
//   - sbox[x] and folded[t] (256 entries): every entry is held spread over the 16 lanes;
//     masks for the sixteen values of the low nibble gather each lane's entry from every
//     16-entry row (an AND and an OR per entry), and the four high bits pick the row
//     through a tree of 15 selects.  A 256-entry table costs about 600 vector steps per
//     look-up of all sixteen lanes, where a tree of selects over all eight bits would
//     cost 640;
//   - operand k of output byte i, u[tab[i][k]]: a mask per half position j, holding the
//     lanes i with tab[i][k] == j, ANDs u[j] spread over the lanes, two operands at once
//     where the mixes join them by OR or XOR (see operand_masks); it takes any entries,
//     not only the permutation rows that key setup makes.
// The spread tables and masks are built once per call from the key tables (about 11 KiB,
// so they stay in the first-level cache) and zeroed when the call ends.
#include <cstddef>
#include <cstring>

#include "cipher/constants.h"
#include "cipher/path_kernels.h"
#include "platform/secure_zero.h"

namespace quorvan {
namespace {

using u8 = std::uint8_t;
using vec = u8 __attribute__((vector_size(16)));

vec load(const u8* p) {
    vec v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void store(u8* p, vec v) {
    std::memcpy(p, &v, sizeof v);
}

// All ones in the lanes where bit B of x is set.
template <int B>
vec bit_mask(vec x) {
    return vec{} - ((x >> B) & 1);
}

// b in the lanes of `mask`, a elsewhere.
vec select(vec a, vec b, vec mask) {
    return a ^ ((a ^ b) & mask);
}

// All ones in the lanes where a equals b: d | -d has its top bit set exactly when d != 0.
vec equal_mask(vec a, vec b) {
    const vec d = a ^ b;
    return ((d | (vec{} - d)) >> 7) - 1;
}

// out[j] holds lane j of u in every lane: byte pairs, then byte quads, then each quad
// over all four words (unpacks and word shuffles on SIMD processors).
void spread(vec u, vec* out) {
    const vec pairs[2] = {
        __builtin_shufflevector(u, u, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7),
        __builtin_shufflevector(u, u, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 15, 15),
    };
    for (int h = 0; h < 2; ++h) {
        const vec p = pairs[h];
        const vec quads[2] = {
            __builtin_shufflevector(p, p, 0, 1, 0, 1, 2, 3, 2, 3, 4, 5, 4, 5, 6, 7, 6, 7),
            __builtin_shufflevector(p, p, 8, 9, 8, 9, 10, 11, 10, 11, 12, 13, 12, 13, 14, 15, 14, 15),
        };
        for (int q = 0; q < 2; ++q) {
            const vec w = quads[q];
            vec* o = out + 8 * h + 4 * q;
            o[0] = __builtin_shufflevector(w, w, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3);
            o[1] = __builtin_shufflevector(w, w, 4, 5, 6, 7, 4, 5, 6, 7, 4, 5, 6, 7, 4, 5, 6, 7);
            o[2] = __builtin_shufflevector(w, w, 8, 9, 10, 11, 8, 9, 10, 11, 8, 9, 10, 11, 8, 9, 10, 11);
            o[3] =
                __builtin_shufflevector(w, w, 12, 13, 14, 15, 12, 13, 14, 15, 12, 13, 14, 15, 12, 13, 14, 15);
        }
    }
}

// A 256-byte table with entry v spread over the lanes of spread_table[v].
struct spread_table {
    vec entries[256];
    void fill(const u8* table) {
        for (int r = 0; r < 16; ++r) {
            spread(load(table + 16 * r), entries + 16 * r);
        }
    }
};

// table[x] in every lane.
vec lookup(const spread_table& table, vec x) {
    const vec b0 = bit_mask<0>(x);
    const vec b1 = bit_mask<1>(x);
    const vec b2 = bit_mask<2>(x);
    const vec b3 = bit_mask<3>(x);
    const vec low[4] = {~(b0 | b1), b0 & ~b1, ~b0 & b1, b0 & b1};
    const vec high[4] = {~(b2 | b3), b2 & ~b3, ~b2 & b3, b2 & b3};
    vec nibble[16];  // nibble[l]: the lanes whose low nibble is l
    for (int l = 0; l < 16; ++l) {
        nibble[l] = low[l & 3] & high[l >> 2];
    }
    vec row[16];
    for (int h = 0; h < 16; ++h) {
        const vec* e = table.entries + 16 * h;
        vec acc = nibble[0] & e[0];
        for (int l = 1; l < 16; ++l) {
            acc |= nibble[l] & e[l];
        }
        row[h] = acc;
    }
    const vec picks[4] = {bit_mask<4>(x), bit_mask<5>(x), bit_mask<6>(x), bit_mask<7>(x)};
    for (int level = 0, width = 8; level < 4; ++level, width /= 2) {
        for (int p = 0; p < width; ++p) {
            row[p] = select(row[2 * p], row[2 * p + 1], picks[level]);
        }
    }
    return row[0];
}

// The mixes take most operands in pairs joined by OR or XOR, and a pair can be gathered
// as one: in each lane the masks of its two operands pick one position each, so
// s_a | s_b is the OR over j of (mask_a | mask_b)[j] & u[j], and s_a ^ s_b the XOR over j
// of (mask_a ^ mask_b)[j] & u[j] (a position picked twice cancels, as u ^ u = 0).  Ten
// gathers instead of sixteen, whatever the rows hold.
enum gathered { or01, or23, op4, op5, xor67, xor89, op10, op11, xor1213, xor1415, gather_count };

// lanes[g][j]: the lanes i in which gather g takes half position j.
struct operand_masks {
    vec lanes[gather_count][16];
    void fill(const column_table& columns) {
        for (int j = 0; j < half_size; ++j) {
            vec m[16];  // m[k]: the lanes whose operand k is position j, tab[i][k] == j
            for (int k = 0; k < half_size; ++k) {
                m[k] = equal_mask(load(columns[k].data()), vec{} + static_cast<u8>(j));
            }
            lanes[or01][j] = m[0] | m[1];
            lanes[or23][j] = m[2] | m[3];
            lanes[op4][j] = m[4];
            lanes[op5][j] = m[5];
            lanes[xor67][j] = m[6] ^ m[7];
            lanes[xor89][j] = m[8] ^ m[9];
            lanes[op10][j] = m[10];
            lanes[op11][j] = m[11];
            lanes[xor1213][j] = m[12] ^ m[13];
            lanes[xor1415][j] = m[14] ^ m[15];
        }
    }
};

// One gather over the positions spread in u; pairs joined by XOR accumulate by XOR.
template <bool Xor>
vec gather(const vec (&mask)[16], const vec (&u)[16]) {
    vec acc = mask[0] & u[0];
    for (int j = 1; j < half_size; ++j) {
        acc = Xor ? acc ^ (mask[j] & u[j]) : acc | (mask[j] & u[j]);
    }
    return acc;
}

// The two mixes and their sum over the gathers.  (~a ^ b) + c = ~((a ^ b) - c), so the
// second mix is ((s8^s9) - (s10 & ~s11)) ^ ((s12^s13) - (s14^s15)): its NOTs cancel in
// the XOR.
vec mix(const operand_masks& operands, const vec (&u)[16]) {
    const auto& g = operands.lanes;
    const vec a = (gather<false>(g[or01], u) + gather<false>(g[or23], u)) ^
                  (gather<false>(g[op4], u) + gather<false>(g[op5], u) + gather<true>(g[xor67], u));
    const vec b = (gather<true>(g[xor89], u) - (gather<false>(g[op10], u) & ~gather<false>(g[op11], u))) ^
                  (gather<true>(g[xor1213], u) - gather<true>(g[xor1415], u));
    return a + b;
}

// Where one round reads its tables; folded is null for round_fixed.
struct round_view {
    const spread_table* sbox;
    const operand_masks* operands;
    const spread_table* folded;
    vec bias;
};

vec round_function(const round_view& v, vec half) {
    vec u[16];
    spread(lookup(*v.sbox, half), u);
    const vec t = mix(*v.operands, u);
    return v.folded == nullptr ? t : lookup(*v.folded, t) + v.bias;
}

// stage_count - 1 rounds on the halves in place; they end as the last stage.
void feistel_rounds(const round_view& v, vec& left, vec& right, int stage_count) {
    for (int s = 1; s < stage_count; ++s) {
        const vec next = left ^ round_function(v, right);
        left = right;
        right = next;
    }
}

// feistel_keyed of the block at `in` into `out` (right, then left).
void keyed_block(const round_view& v, const u8* in, u8* out, int stage_count) {
    vec left = load(in);
    vec right = load(in + half_size);
    feistel_rounds(v, left, right, stage_count);
    store(out, right);
    store(out + half_size, left);
}

// The tables of one keyed call, in the form the rounds scan them; key material, so they
// are zeroed when the call ends.
struct keyed_scan {
    spread_table sbox;
    spread_table folded;
    operand_masks operands;
    explicit keyed_scan(const keyed_tables& t) {
        sbox.fill(t.sbox.data());
        folded.fill(t.folded.data());
        operands.fill(t.columns);
    }
    ~keyed_scan() { secure_zero(this, sizeof *this); }
    keyed_scan(const keyed_scan&) = delete;
    keyed_scan& operator=(const keyed_scan&) = delete;
};

void keyed_blocks_portable(const keyed_tables& t, const u8* prev, const u8* in, u8* out, std::size_t blocks,
                           int stage_count) {
    const keyed_scan scan(t);
    const round_view v{&scan.sbox, &scan.operands, &scan.folded, load(t.bias.data())};
    vec carry[2] = {};
    if (prev != nullptr) {
        carry[0] = load(prev);
        carry[1] = load(prev + half_size);
    }
    for (std::size_t i = 0; i < blocks; ++i) {
        const u8* src = in + i * block_length;
        u8* dst = out + i * block_length;
        const vec cipher_block[2] = {load(src), load(src + half_size)};
        keyed_block(v, src, dst, stage_count);
        if (prev != nullptr) {
            store(dst, load(dst) ^ carry[0]);
            store(dst + half_size, load(dst + half_size) ^ carry[1]);
            carry[0] = cipher_block[0];
            carry[1] = cipher_block[1];
        }
    }
}

void keyed_chain_portable(const keyed_tables& t, u8* chain, const u8* in, u8* out, std::size_t blocks,
                          int stage_count) {
    const keyed_scan scan(t);
    const round_view v{&scan.sbox, &scan.operands, &scan.folded, load(t.bias.data())};
    vec c_lo = load(chain);
    vec c_hi = load(chain + half_size);
    for (std::size_t i = 0; i < blocks; ++i) {
        vec left = load(in + i * block_length) ^ c_lo;
        vec right = load(in + i * block_length + half_size) ^ c_hi;
        feistel_rounds(v, left, right, stage_count);
        c_lo = right;
        c_hi = left;
        store(out + i * block_length, c_lo);
        store(out + i * block_length + half_size, c_hi);
    }
    store(chain, c_lo);
    store(chain + half_size, c_hi);
}

const operand_masks& fixed_operands() {
    static const operand_masks masks = [] {
        operand_masks m{};
        m.fill(fixed_columns());
        return m;
    }();
    return masks;
}

// The sbox changes between the key schedule's calls, so each call spreads it afresh.
void fixed_block_portable(const u8* sbox, const u8* in, u8* out, int stage_count) {
    spread_table spread_sbox;
    spread_sbox.fill(sbox);
    const round_view v{&spread_sbox, &fixed_operands(), nullptr, vec{}};
    vec left = load(in);
    vec right = load(in + half_size);
    feistel_rounds(v, left, right, stage_count);
    store(out, left);
    store(out + half_size, right);
    secure_zero(&spread_sbox, sizeof spread_sbox);
}

}  // namespace

const path_kernels portable_kernels = {
    keyed_blocks_portable,
    keyed_chain_portable,
    fixed_block_portable,
};

}  // namespace quorvan
