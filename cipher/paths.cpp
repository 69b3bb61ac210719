// Which fast paths this build carries and which this processor runs, and the key
// tables in the form the paths read them.
#include "cipher/paths.h"

#include <cstdlib>

#include "cipher/constants.h"
#include "cipher/path_kernels.h"

namespace quorvan {
namespace {

// Picks a round implementation and prepares the tables it reads. fastest_path walks compiled_paths
// and asks path_runs_here about each entry; kernels_for repeats that check before handing out a
// function table. Independently, capture_keyed_tables and fixed_columns both use fill_columns to
// turn position rows into columns, so rows[2][5] lands in columns[5][2] and columns[5][18].
void fill_columns(column_table& columns, const std::array<std::array<std::uint8_t, 16>, 16>& rows) {
    for (int i = 0; i < half_size; ++i) {
        for (int k = 0; k < half_size; ++k) {
            columns[k][i] = rows[i][k];
            columns[k][i + half_size] = rows[i][k];
        }
    }
}

}  // namespace

const char* path_name(cipher_path path) {
    switch (path) {
        case cipher_path::portable:
            return "portable";
        case cipher_path::ssse3:
            return "ssse3";
        case cipher_path::avx2:
            return "avx2";
        case cipher_path::neon:
            return "neon";
    }
    return "unknown";
}

std::vector<cipher_path> compiled_paths() {
#if defined(QUORVAN_X86_PATHS)
    // The order matters: fastest_path keeps the last entry that runs, so a faster path must come
    // later.
    return {cipher_path::portable, cipher_path::ssse3, cipher_path::avx2};
#elif defined(QUORVAN_ARM64_PATHS)
    return {cipher_path::portable, cipher_path::neon};
#else
    return {cipher_path::portable};
#endif
}

bool path_runs_here(cipher_path path) {
#if defined(QUORVAN_X86_PATHS)
    __builtin_cpu_init();  // idempotent; makes the answer right even before static constructors ran
#endif
    switch (path) {
        case cipher_path::portable:
            return true;
#if defined(QUORVAN_X86_PATHS)
        case cipher_path::ssse3:
            return __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1");
        case cipher_path::avx2:
            return __builtin_cpu_supports("avx2");
#else
        // Paths left out of the build answer false, so callers may ask about any enumerator.
        case cipher_path::ssse3:
        case cipher_path::avx2:
            return false;
#endif
        case cipher_path::neon:
#if defined(QUORVAN_ARM64_PATHS)
            return true;
#else
            return false;
#endif
    }
    return false;
}

cipher_path fastest_path() {
    static const cipher_path fastest = [] {
        cipher_path best = cipher_path::portable;
        // With SSSE3 and SSE4.1 but no AVX2, best moves from portable to ssse3 and stays there.
        for (const cipher_path path : compiled_paths()) {
            if (path_runs_here(path)) {
                best = path;
            }
        }
        return best;
    }();
    return fastest;
}

const path_kernels& kernels_for(cipher_path path) {
    if (!path_runs_here(path)) {
        std::abort();  // running it would fault on an unknown instruction
    }
    switch (path) {
#if defined(QUORVAN_X86_PATHS)
        case cipher_path::ssse3:
            return ssse3_kernels;
        case cipher_path::avx2:
            return avx2_kernels;
#endif
#if defined(QUORVAN_ARM64_PATHS)
        case cipher_path::neon:
            return neon_kernels;
#endif
        // Only portable gets here, since the check above aborts for paths the build lacks.
        default:
            return portable_kernels;
    }
}

void capture_keyed_tables(const cipher_state& state, keyed_tables& t) {
    t.sbox = state.sbox;
    for (int v = 0; v < 256; ++v) {
        // The cast wraps modulo 256, matching the rounds' byte adds: v = 200 with byte_perm[v] =
        // 100 gives 300, stored as 44.
        t.folded[v] = static_cast<std::uint8_t>(v + state.byte_perm[v]);
    }
    for (int i = 0; i < half_size; ++i) {
        t.bias[i] = state.byte_perm[i];
    }
    fill_columns(t.columns, state.nibble_keyed);
}

const column_table& fixed_columns() {
    // Built on the first call and shared afterwards. The alignment is required by the aligned
    // column loads of the x86 lanes, which can fault without it.
    alignas(64) static const column_table columns = [] {
        column_table fixed{};
        fill_columns(fixed, nibble_fixed);
        return fixed;
    }();
    return columns;
}

}  // namespace quorvan
