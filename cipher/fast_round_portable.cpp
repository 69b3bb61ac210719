// The portable path: plain byte code for any processor.  It gains over the reference by
// substituting each half once per round (16 sbox reads instead of 256) and by reading
// the prepared tables; the mixes are the same byte arithmetic.
#include <cstring>

#include "cipher/fast_kernels.h"

namespace quorvan {
namespace {

using u8 = std::uint8_t;

struct scalar_view {
    const u8* sbox;
    const column_table* columns;
    const keyed_tables* keyed;  // null for round_fixed
};

u8 byte(unsigned v) {
    return static_cast<u8>(v);
}

void round_scalar(const scalar_view& v, const u8* half, u8* out) {
    u8 u[half_size];
    for (int j = 0; j < half_size; ++j) {
        u[j] = v.sbox[half[j]];
    }
    const column_table& col = *v.columns;
    for (int i = 0; i < half_size; ++i) {
        const auto s = [&](int k) { return u[col[k][i]]; };
        const u8 a = byte(byte((s(0) | s(1)) + (s(2) | s(3))) ^ byte(s(4) + s(5) + (s(6) ^ s(7))));
        const u8 b = byte(byte((s(8) ^ s(9)) - (s(10) & ~s(11))) ^ byte((s(12) ^ s(13)) - (s(14) ^ s(15))));
        const u8 t = byte(a + b);
        out[i] = v.keyed == nullptr ? t : byte(v.keyed->folded[t] + v.keyed->bias[i]);
    }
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

scalar_view keyed_scalar_view(const keyed_tables& t) {
    return {t.sbox.data(), &t.columns, &t};
}

void keyed_blocks_portable(const keyed_tables& t, const u8* prev, const u8* in, u8* out, std::size_t blocks,
                           int stage_count) {
    const scalar_view v = keyed_scalar_view(t);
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
    const scalar_view v = keyed_scalar_view(t);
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
    const scalar_view v{sbox, &fixed_columns(), nullptr};
    transform_block(v, in, out, stage_count, false);
}

}  // namespace

const path_kernels portable_kernels = {
    keyed_blocks_portable,
    keyed_chain_portable,
    fixed_block_portable,
};

}  // namespace quorvan
