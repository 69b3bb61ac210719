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

// One benchmark: `name` runs groups of the four (or more) instructions in `group`; %0
// points at the scratch buffer.
#define QUORVAN_PORT_BENCH(name, group)                                                           \
    void name(benchmark::State& st) {                                                             \
        run_groups(st, [] {                                                                       \
            __asm__ volatile(QUORVAN_TIMES8(group)::"r"(scratch)                                  \
                             : "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "memory"); \
        });                                                                                       \
    }                                                                                             \
    BENCHMARK(name)

#define QUORVAN_SHUFFLE "vpshufb %%ymm8, %%ymm0, "
#define QUORVAN_BLEND "vpblendvb %%ymm8, %%ymm0, %%ymm9, "

QUORVAN_PORT_BENCH(alu,
                   "vpor %%ymm8, %%ymm0, %%ymm1\n\tvpxor %%ymm8, %%ymm0, %%ymm2\n\t"
                   "vpaddb %%ymm8, %%ymm0, %%ymm3\n\tvpor %%ymm8, %%ymm0, %%ymm4\n\t");
QUORVAN_PORT_BENCH(shuffles, QUORVAN_SHUFFLE "%%ymm1\n\t" QUORVAN_SHUFFLE "%%ymm2\n\t" QUORVAN_SHUFFLE
                                             "%%ymm3\n\t" QUORVAN_SHUFFLE "%%ymm4\n\t");
QUORVAN_PORT_BENCH(blends, QUORVAN_BLEND "%%ymm1\n\t" QUORVAN_BLEND "%%ymm2\n\t" QUORVAN_BLEND
                                         "%%ymm3\n\t" QUORVAN_BLEND "%%ymm4\n\t");
QUORVAN_PORT_BENCH(two_shuffles_two_blends,
                   QUORVAN_SHUFFLE "%%ymm1\n\t" QUORVAN_SHUFFLE "%%ymm2\n\t" QUORVAN_BLEND
                                   "%%ymm3\n\t" QUORVAN_BLEND "%%ymm4\n\t");
QUORVAN_PORT_BENCH(two_shuffles_two_alu, QUORVAN_SHUFFLE
                   "%%ymm1\n\t" QUORVAN_SHUFFLE
                   "%%ymm2\n\tvpor %%ymm8, %%ymm0, %%ymm3\n\tvpxor %%ymm8, %%ymm0, %%ymm4\n\t");
QUORVAN_PORT_BENCH(stores,
                   "vmovdqa %%ymm5, (%0)\n\tvmovdqa %%ymm6, 32(%0)\n\t"
                   "vmovdqa %%ymm5, 64(%0)\n\tvmovdqa %%ymm6, 96(%0)\n\t");
// Four shuffles and two stores: 2 cycles if stores had pipes of their own, 3 if each
// takes a shuffle's place.
QUORVAN_PORT_BENCH(four_shuffles_two_stores, QUORVAN_SHUFFLE
                   "%%ymm1\n\t" QUORVAN_SHUFFLE "%%ymm2\n\t" QUORVAN_SHUFFLE "%%ymm3\n\t" QUORVAN_SHUFFLE
                   "%%ymm4\n\tvmovdqa %%ymm5, (%0)\n\tvmovdqa %%ymm6, 32(%0)\n\t");
// Four shuffles and three loads, one of them a 128-bit broadcast: loads have ports of
// their own, so this stays at the four shuffles' 2 cycles.
QUORVAN_PORT_BENCH(four_shuffles_three_loads, QUORVAN_SHUFFLE
                   "%%ymm1\n\t" QUORVAN_SHUFFLE "%%ymm2\n\t" QUORVAN_SHUFFLE "%%ymm3\n\t" QUORVAN_SHUFFLE
                   "%%ymm4\n\tvmovdqa (%0), %%ymm5\n\t"
                   "vmovdqa 32(%0), %%ymm6\n\tvbroadcasti128 64(%0), %%ymm7\n\t");

#undef QUORVAN_BLEND
#undef QUORVAN_SHUFFLE
#undef QUORVAN_PORT_BENCH
#undef QUORVAN_TIMES8

}  // namespace

#endif

BENCHMARK_MAIN();
