// The evaluations of the data transform and of the key schedule's transform that this
// build carries, beside the reference ones in cipher_state.h.
//
// Every path gives the same bytes as the reference for every table contents, block and
// stage count; they differ only in speed and in the processors that can run them.  The
// portable path runs anywhere; the x86 vector paths are compiled with their own
// instruction sets and are only ever called after the processor has confirmed them; the
// NEON path is in every AArch64 build, as NEON is in every AArch64 processor.
#pragma once

#include <vector>

namespace quorvan {

enum class cipher_path {
    portable,  // scalar, any processor
    ssse3,     // 128-bit byte shuffles and blends (SSSE3 and SSE4.1)
    avx2,      // 256-bit byte shuffles and blends
    neon,      // AArch64 128-bit table lookups
};

const char* path_name(cipher_path path);

// Paths present in this build, slowest first; the portable path is always among them.
std::vector<cipher_path> compiled_paths();

// Whether `path` is compiled in and this processor can run it.
bool path_runs_here(cipher_path path);

// The fastest path that runs here.
cipher_path fastest_path();

}  // namespace quorvan
