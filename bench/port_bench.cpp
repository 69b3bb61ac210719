// How many 256-bit byte shuffles, variable blends and stores one core issues per cycle,
// alone and mixed: the figures behind the cipher kernels' port budget (bench/RESULTS.md).
//
// Each benchmark runs groups of four independent instructions.  "alu" (four byte ORs,
// XORs and adds, which every vector pipe takes) issues one group per cycle, so every other
// group's time divided by alu's is its cost in cycles.  The machine has no usable cycle
// counter here (a virtual one), hence the ratio.  x86-64 with AVX2 only.
#include <benchmark/benchmark.h>

#if defined(__x86_64__)

#include <cstdint>

namespace {

#define QUORVAN_TIMES8(x) x x x x x x x x

alignas(64) std::uint8_t scratch[256];

template <typename Body>
void run_groups(benchmark::State& st, const Body& body) {
    if (!__builtin_cpu_supports("avx2")) {
        st.SkipWithError("no AVX2 on this processor");
        return;
    }
    constexpr int groups_per_call = 8;
    for (auto _ : st) {
        body();
    }
    st.counters["ns_per_group"] =
        benchmark::Counter(static_cast<double>(st.iterations() * groups_per_call),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void alu(benchmark::State& st) {
    run_groups(st, [] {
        __asm__ volatile(QUORVAN_TIMES8("vpor %%ymm8, %%ymm0, %%ymm1\n\tvpxor %%ymm8, %%ymm0, %%ymm2\n\t"
                                        "vpaddb %%ymm8, %%ymm0, %%ymm3\n\tvpor %%ymm8, %%ymm0, %%ymm4\n\t")::
                             : "xmm1", "xmm2", "xmm3", "xmm4");
    });
}

void shuffles(benchmark::State& st) {
    run_groups(st, [] {
        __asm__ volatile(
            QUORVAN_TIMES8("vpshufb %%ymm8, %%ymm0, %%ymm1\n\tvpshufb %%ymm8, %%ymm0, %%ymm2\n\t"
                           "vpshufb %%ymm8, %%ymm0, %%ymm3\n\tvpshufb %%ymm8, %%ymm0, %%ymm4\n\t")::
                : "xmm1", "xmm2", "xmm3", "xmm4");
    });
}

void blends(benchmark::State& st) {
    run_groups(st, [] {
        __asm__ volatile(QUORVAN_TIMES8("vpblendvb %%ymm8, %%ymm0, %%ymm9, %%ymm1\n\t"
                                        "vpblendvb %%ymm8, %%ymm0, %%ymm9, %%ymm2\n\t"
                                        "vpblendvb %%ymm8, %%ymm0, %%ymm9, %%ymm3\n\t"
                                        "vpblendvb %%ymm8, %%ymm0, %%ymm9, %%ymm4\n\t")::
                             : "xmm1", "xmm2", "xmm3", "xmm4");
    });
}

void two_shuffles_two_blends(benchmark::State& st) {
    run_groups(st, [] {
        __asm__ volatile(QUORVAN_TIMES8("vpshufb %%ymm8, %%ymm0, %%ymm1\n\tvpshufb %%ymm8, %%ymm0, %%ymm2\n\t"
                                        "vpblendvb %%ymm8, %%ymm0, %%ymm9, %%ymm3\n\t"
                                        "vpblendvb %%ymm8, %%ymm0, %%ymm9, %%ymm4\n\t")::
                             : "xmm1", "xmm2", "xmm3", "xmm4");
    });
}

void two_shuffles_two_alu(benchmark::State& st) {
    run_groups(st, [] {
        __asm__ volatile(QUORVAN_TIMES8("vpshufb %%ymm8, %%ymm0, %%ymm1\n\tvpshufb %%ymm8, %%ymm0, %%ymm2\n\t"
                                        "vpor %%ymm8, %%ymm0, %%ymm3\n\tvpxor %%ymm8, %%ymm0, %%ymm4\n\t")::
                             : "xmm1", "xmm2", "xmm3", "xmm4");
    });
}

void stores(benchmark::State& st) {
    run_groups(st, [] {
        __asm__ volatile(QUORVAN_TIMES8("vmovdqa %%ymm5, (%0)\n\tvmovdqa %%ymm6, 32(%0)\n\t"
                                        "vmovdqa %%ymm5, 64(%0)\n\tvmovdqa %%ymm6, 96(%0)\n\t")::"r"(scratch)
                         : "memory");
    });
}

// Four shuffles and two stores: 2 cycles if stores had pipes of their own, 3 if each
// takes a shuffle's place.
void four_shuffles_two_stores(benchmark::State& st) {
    run_groups(st, [] {
        __asm__ volatile(QUORVAN_TIMES8("vpshufb %%ymm8, %%ymm0, %%ymm1\n\tvpshufb %%ymm8, %%ymm0, %%ymm2\n\t"
                                        "vpshufb %%ymm8, %%ymm0, %%ymm3\n\tvpshufb %%ymm8, %%ymm0, %%ymm4\n\t"
                                        "vmovdqa %%ymm5, (%0)\n\tvmovdqa %%ymm6, 32(%0)\n\t")::"r"(scratch)
                         : "xmm1", "xmm2", "xmm3", "xmm4", "memory");
    });
}

// Four shuffles and three loads, one of them a 128-bit broadcast: loads have ports of
// their own, so this stays at the four shuffles' 2 cycles.
void four_shuffles_three_loads(benchmark::State& st) {
    run_groups(st, [] {
        __asm__ volatile(QUORVAN_TIMES8("vpshufb %%ymm8, %%ymm0, %%ymm1\n\tvpshufb %%ymm8, %%ymm0, %%ymm2\n\t"
                                        "vpshufb %%ymm8, %%ymm0, %%ymm3\n\tvpshufb %%ymm8, %%ymm0, %%ymm4\n\t"
                                        "vmovdqa (%0), %%ymm5\n\tvmovdqa 32(%0), %%ymm6\n\t"
                                        "vbroadcasti128 64(%0), %%ymm7\n\t")::"r"(scratch)
                         : "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "memory");
    });
}

#undef QUORVAN_TIMES8

BENCHMARK(alu);
BENCHMARK(shuffles);
BENCHMARK(blends);
BENCHMARK(two_shuffles_two_blends);
BENCHMARK(two_shuffles_two_alu);
BENCHMARK(stores);
BENCHMARK(four_shuffles_two_stores);
BENCHMARK(four_shuffles_three_loads);

}  // namespace

#endif

BENCHMARK_MAIN();
