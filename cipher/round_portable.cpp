// The portable path: plain integer code for any processor.  It gains over the reference
// by substituting each half once per round (16 sbox reads instead of 256), by reading
// the operands through row-major position tables, and by doing the mixes in full-width
// integers, keeping only the low byte of the sum: AND, OR, XOR, + and - let no higher
// bit reach a lower one, so the low byte is the byte arithmetic's result.
#include <cstring>

#include "cipher/constants.h"
#include "cipher/path_kernels.h"

namespace quorvan {
namespace {

using u8 = std::uint8_t;
using position_rows = std::array<std::array<u8, 16>, 16>;  // [i][k]: operand k of output byte i

struct scalar_view {
    const u8* sbox;
    const position_rows* rows;
    const keyed_tables* keyed;  // null for round_fixed
};

void round_scalar(const scalar_view& v, const u8* half, u8* out) {
    // Locals only until the end: a byte store may alias any table, which would force
    // every table pointer to be read again after it.
    const u8* sbox = v.sbox;
    const position_rows& rows = *v.rows;
    const u8* folded = v.keyed == nullptr ? nullptr : v.keyed->folded.data();
    const u8* bias = v.keyed == nullptr ? nullptr : v.keyed->bias.data();
    unsigned u[half_size];
    for (int j = 0; j < half_size; ++j) {
        u[j] = sbox[half[j]];
    }
    u8 r[half_size];
    for (int i = 0; i < half_size; ++i) {
        const u8* p = rows[i].data();
        const unsigned a =
            ((u[p[0]] | u[p[1]]) + (u[p[2]] | u[p[3]])) ^ (u[p[4]] + u[p[5]] + (u[p[6]] ^ u[p[7]]));
        const unsigned b =
            ((u[p[8]] ^ u[p[9]]) - (u[p[10]] & ~u[p[11]])) ^ ((u[p[12]] ^ u[p[13]]) - (u[p[14]] ^ u[p[15]]));
        const unsigned t = (a + b) & 0xFFu;
        r[i] = folded == nullptr ? static_cast<u8>(t) : static_cast<u8>(folded[t] + bias[i]);
    }
    std::memcpy(out, r, half_size);
}

// Runs the rounds on the halves in place; they end as the last stage.
void feistel_scalar(const scalar_view& v, u8* left, u8* right, int stage_count) {
    for (int s = 1; s < stage_count; ++s) {
        u8 f[half_size];
        round_scalar(v, right, f);
        for (int j = 0; j < half_size; ++j) {
            const u8 next = left[j] ^ f[j];
            left[j] = right[j];
            right[j] = next;
        }
    }
}

// The rounds on the block at `in`; the last stage goes to `out` as left then right
// (feistel_fixed) or, with `exchange`, right then left (feistel_keyed).
void transform_block(const scalar_view& v, const u8* in, u8* out, int stage_count, bool exchange) {
    u8 left[half_size];
    u8 right[half_size];
    std::memcpy(left, in, half_size);
    std::memcpy(right, in + half_size, half_size);
    feistel_scalar(v, left, right, stage_count);
    std::memcpy(out, exchange ? right : left, half_size);
    std::memcpy(out + half_size, exchange ? left : right, half_size);
}

// The keyed position table back in row order, the order this path reads it in.
struct keyed_scalar {
    position_rows rows;
    scalar_view view;
    explicit keyed_scalar(const keyed_tables& t) : rows{}, view{t.sbox.data(), &rows, &t} {
        for (int k = 0; k < half_size; ++k) {
            for (int i = 0; i < half_size; ++i) {
                rows[i][k] = t.columns[k][i];
            }
        }
    }
    keyed_scalar(const keyed_scalar&) = delete;
    keyed_scalar& operator=(const keyed_scalar&) = delete;
};

void keyed_blocks_portable(const keyed_tables& t, const u8* prev, const u8* in, u8* out, std::size_t blocks,
                           int stage_count) {
    const keyed_scalar k(t);
    const scalar_view& v = k.view;
    u8 carry[block_size];
    if (prev != nullptr) {
        std::memcpy(carry, prev, block_size);
    }
    for (std::size_t i = 0; i < blocks; ++i) {
        u8 cipher_block[block_size];
        std::memcpy(cipher_block, in + i * block_size, block_size);
        u8* dst = out + i * block_size;
        transform_block(v, cipher_block, dst, stage_count, true);
        if (prev != nullptr) {
            for (int j = 0; j < block_size; ++j) {
                dst[j] ^= carry[j];
            }
            std::memcpy(carry, cipher_block, block_size);
        }
    }
}

void keyed_chain_portable(const keyed_tables& t, u8* chain, const u8* in, u8* out, std::size_t blocks,
                          int stage_count) {
    const keyed_scalar k(t);
    const scalar_view& v = k.view;
    for (std::size_t i = 0; i < blocks; ++i) {
        u8 work[block_size];
        for (int j = 0; j < block_size; ++j) {
            work[j] = in[i * block_size + j] ^ chain[j];
        }
        transform_block(v, work, chain, stage_count, true);
        std::memcpy(out + i * block_size, chain, block_size);
    }
}

void fixed_block_portable(const u8* sbox, const u8* in, u8* out, int stage_count) {
    const scalar_view v{sbox, &nibble_fixed, nullptr};
    transform_block(v, in, out, stage_count, false);
}

}  // namespace

const path_kernels portable_kernels = {
    keyed_blocks_portable,
    keyed_chain_portable,
    fixed_block_portable,
};

}  // namespace quorvan
