// How many 256-bit byte shuffles, variable blends and stores one core issues per cycle,
// alone and mixed: the figures behind the cipher kernels' port budget (bench/RESULTS.md).
//
// Each benchmark runs groups of four independent instructions.  "alu" (four byte ORs,
// XORs and adds, which every vector pipe takes) issues one group per cycle, so every other
// group's time divided by alu's is its cost in cycles.  The machine has no usable cycle
// counter here (a virtual one), hence the ratio.  decryption_round_mix runs the
// instructions of a decryption round with no dependence between them: the floor of that
// kernel here.  x86-64 with AVX2 only.
#include <benchmark/benchmark.h>

#if defined(__x86_64__)

#include <cstdint>

namespace {

#define QUORVAN_TIMES8(x) x x x x x x x x

alignas(64) std::uint8_t scratch[256];  // holds nothing that is read back

// Runs `body`, which does `per_call` units of work, and reports the time of one unit as
// the counter `unit`.
template <typename Body>
void run_units(benchmark::State& st, int per_call, const char* unit, const Body& body) {
    if (!__builtin_cpu_supports("avx2")) {
        st.SkipWithError("no AVX2 on this processor");
        return;
    }
    for (auto _ : st) {
        body();
    }
    st.counters[unit] = benchmark::Counter(static_cast<double>(st.iterations() * per_call),
                                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

template <typename Body>
void run_groups(benchmark::State& st, const Body& body) {
    run_units(st, 8, "ns_per_group", body);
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

// One decryption round on one register (two blocks at 256 bits) as blocks/avx2 runs it,
// with every dependence taken away: what the issue of its instruction mix alone costs,
// the floor of that kernel on this processor.  Per round, two look-ups
// (blend_tree_lookup: 3 mask adds, the flipped index, 16 row broadcasts, 16 shuffles,
// 8 ORs, 7 blends), the mix (16 shuffles taking their column from memory, 15 ALU), the
// bias (a broadcast and an add) and the Feistel XOR: 48 shuffles, 14 blends, 41 ALU and
// 33 loads.  Sources are ymm8 to ymm15, which nothing writes; each result goes to one of
// ymm0 to ymm7, which nothing reads.
// The instruction lists are laid out a group to a line.
// clang-format off
#define QUORVAN_ADD(d) "vpaddb %%ymm13, %%ymm14, %%ymm" #d "\n\t"
#define QUORVAN_OR(d) "vpor %%ymm13, %%ymm15, %%ymm" #d "\n\t"
#define QUORVAN_ROW(d) "vbroadcasti128 128(%0), %%ymm" #d "\n\t"
#define QUORVAN_NO_ROW(d)
#define QUORVAN_ROUND_SHUFFLE(d) "vpshufb %%ymm8, %%ymm9, %%ymm" #d "\n\t"
#define QUORVAN_GATHER(d) "vpshufb 64(%0), %%ymm9, %%ymm" #d "\n\t"
#define QUORVAN_ROUND_BLEND(d) "vpblendvb %%ymm10, %%ymm11, %%ymm12, %%ymm" #d "\n\t"
#define QUORVAN_TIMES4(x) x x x x
// Two candidate pairs: four rows, four shuffles, two ORs, one blend.
#define QUORVAN_CANDIDATES(row) \
    row(4) QUORVAN_ROUND_SHUFFLE(5) row(6) QUORVAN_ROUND_SHUFFLE(7) \
    row(4) QUORVAN_ROUND_SHUFFLE(5) row(6) QUORVAN_ROUND_SHUFFLE(7) \
    QUORVAN_OR(0) QUORVAN_OR(1) QUORVAN_ROUND_BLEND(2)
#define QUORVAN_LOOKUP(row) \
    QUORVAN_ADD(0) QUORVAN_ADD(1) QUORVAN_ADD(2) QUORVAN_ADD(3) \
    QUORVAN_TIMES4(QUORVAN_CANDIDATES(row)) \
    QUORVAN_ROUND_BLEND(3) QUORVAN_ROUND_BLEND(0) QUORVAN_ROUND_BLEND(1)
#define QUORVAN_MIX \
    QUORVAN_TIMES4(QUORVAN_GATHER(0) QUORVAN_GATHER(1) QUORVAN_GATHER(2) QUORVAN_GATHER(3)) \
    QUORVAN_TIMES4(QUORVAN_ADD(4) QUORVAN_ADD(5) QUORVAN_OR(6)) \
    QUORVAN_ADD(7) QUORVAN_OR(4) QUORVAN_ADD(5)
#define QUORVAN_ROUND(row) \
    QUORVAN_LOOKUP(row) QUORVAN_MIX QUORVAN_LOOKUP(row) row(6) QUORVAN_ADD(7) QUORVAN_OR(0)
// clang-format on

// Four such rounds a call; ns_per_round over alu's ns_per_group is cycles a round.
template <bool RowLoads>
void decryption_round_mix(benchmark::State& st) {
    run_units(st, 4, "ns_per_round", [] {
        if constexpr (RowLoads) {
            __asm__ volatile(QUORVAN_TIMES4(QUORVAN_ROUND(QUORVAN_ROW))::"r"(scratch)
                             : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "memory");
        } else {
            __asm__ volatile(QUORVAN_TIMES4(QUORVAN_ROUND(QUORVAN_NO_ROW))::"r"(scratch)
                             : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "memory");
        }
    });
}
BENCHMARK(decryption_round_mix<true>)->Name("decryption_round_mix");
// The same without the 33 loads: what they add to the issue.
BENCHMARK(decryption_round_mix<false>)->Name("decryption_round_mix_without_loads");

#undef QUORVAN_ROUND
#undef QUORVAN_MIX
#undef QUORVAN_LOOKUP
#undef QUORVAN_CANDIDATES
#undef QUORVAN_TIMES4
#undef QUORVAN_ROUND_BLEND
#undef QUORVAN_GATHER
#undef QUORVAN_ROUND_SHUFFLE
#undef QUORVAN_NO_ROW
#undef QUORVAN_ROW
#undef QUORVAN_OR
#undef QUORVAN_ADD
#undef QUORVAN_BLEND
#undef QUORVAN_SHUFFLE
#undef QUORVAN_PORT_BENCH
#undef QUORVAN_TIMES8

// The latency of a burst: a value in ymm0 fanned out to N independent instructions (byte
// adds or shuffles, each with an operand of its own from memory) whose results a
// balanced tree of ORs joins into the next value in ymm0, as each stage of a round on the
// encryption chain does.  cycles_per_burst against the ideal, N over the instructions
// issued a cycle plus log2(N) ORs, is what such a stage costs beyond its instructions.
// clang-format off
#define QUORVAN_FAN(op, k, d) op " " #k "*32(%1), %%ymm0, %%ymm" #d "\n\t"
#define QUORVAN_JOIN(a, b, d) "vpor %%ymm" #a ", %%ymm" #b ", %%ymm" #d "\n\t"
#define QUORVAN_FAN2(op) \
    QUORVAN_FAN(op, 0, 1) QUORVAN_FAN(op, 1, 0) \
    QUORVAN_JOIN(1, 0, 0)
#define QUORVAN_FAN4(op) \
    QUORVAN_FAN(op, 0, 1) QUORVAN_FAN(op, 1, 2) QUORVAN_FAN(op, 2, 3) QUORVAN_FAN(op, 3, 0) \
    QUORVAN_JOIN(3, 1, 1) QUORVAN_JOIN(0, 2, 2) \
    QUORVAN_JOIN(1, 2, 0)
#define QUORVAN_FAN8(op) \
    QUORVAN_FAN(op, 0, 1) QUORVAN_FAN(op, 1, 2) QUORVAN_FAN(op, 2, 3) QUORVAN_FAN(op, 3, 4) \
    QUORVAN_FAN(op, 4, 5) QUORVAN_FAN(op, 5, 6) QUORVAN_FAN(op, 6, 7) QUORVAN_FAN(op, 7, 0) \
    QUORVAN_JOIN(5, 1, 1) QUORVAN_JOIN(6, 2, 2) QUORVAN_JOIN(7, 3, 3) QUORVAN_JOIN(0, 4, 4) \
    QUORVAN_JOIN(3, 1, 1) QUORVAN_JOIN(4, 2, 2) \
    QUORVAN_JOIN(1, 2, 0)
#define QUORVAN_FAN16(op) \
    QUORVAN_FAN(op, 0, 1) QUORVAN_FAN(op, 1, 2) QUORVAN_FAN(op, 2, 3) QUORVAN_FAN(op, 3, 4) \
    QUORVAN_FAN(op, 4, 5) QUORVAN_FAN(op, 5, 6) QUORVAN_FAN(op, 6, 7) QUORVAN_FAN(op, 7, 8) \
    QUORVAN_FAN(op, 8, 9) QUORVAN_FAN(op, 9, 10) QUORVAN_FAN(op, 10, 11) QUORVAN_FAN(op, 11, 12) \
    QUORVAN_FAN(op, 12, 13) QUORVAN_FAN(op, 13, 14) QUORVAN_FAN(op, 14, 15) QUORVAN_FAN(op, 15, 0) \
    QUORVAN_JOIN(9, 1, 1) QUORVAN_JOIN(10, 2, 2) QUORVAN_JOIN(11, 3, 3) QUORVAN_JOIN(12, 4, 4) \
    QUORVAN_JOIN(13, 5, 5) QUORVAN_JOIN(14, 6, 6) QUORVAN_JOIN(15, 7, 7) QUORVAN_JOIN(0, 8, 8) \
    QUORVAN_JOIN(5, 1, 1) QUORVAN_JOIN(6, 2, 2) QUORVAN_JOIN(7, 3, 3) QUORVAN_JOIN(8, 4, 4) \
    QUORVAN_JOIN(3, 1, 1) QUORVAN_JOIN(4, 2, 2) \
    QUORVAN_JOIN(1, 2, 0)
// clang-format on

alignas(32) std::uint8_t operands[16 * 32];  // all zero: any index does

constexpr int bursts_per_call = 1000;

#define QUORVAN_BURST_BENCH(name, burst)                                                                   \
    void name(benchmark::State& st) {                                                                      \
        run_units(st, bursts_per_call, "ns_per_burst", [] {                                                \
            int left = bursts_per_call;                                                                    \
            __asm__ volatile(                                                                              \
                "vpxor %%xmm0, %%xmm0, %%xmm0\n\t"                                                         \
                "1:\n\t" burst "dec %0\n\tjnz 1b"                                                          \
                : "+r"(left)                                                                               \
                : "r"(operands)                                                                            \
                : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", \
                  "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "cc", "memory");                            \
        });                                                                                                \
    }                                                                                                      \
    BENCHMARK(name)

QUORVAN_BURST_BENCH(burst_of_2_adds, QUORVAN_FAN2("vpaddb"));
QUORVAN_BURST_BENCH(burst_of_4_adds, QUORVAN_FAN4("vpaddb"));
QUORVAN_BURST_BENCH(burst_of_8_adds, QUORVAN_FAN8("vpaddb"));
QUORVAN_BURST_BENCH(burst_of_16_adds, QUORVAN_FAN16("vpaddb"));
QUORVAN_BURST_BENCH(burst_of_2_shuffles, QUORVAN_FAN2("vpshufb"));
QUORVAN_BURST_BENCH(burst_of_4_shuffles, QUORVAN_FAN4("vpshufb"));
QUORVAN_BURST_BENCH(burst_of_8_shuffles, QUORVAN_FAN8("vpshufb"));
QUORVAN_BURST_BENCH(burst_of_16_shuffles, QUORVAN_FAN16("vpshufb"));

#undef QUORVAN_BURST_BENCH
#undef QUORVAN_FAN16
#undef QUORVAN_FAN8
#undef QUORVAN_FAN4
#undef QUORVAN_FAN2
#undef QUORVAN_JOIN
#undef QUORVAN_FAN

}  // namespace

#endif

BENCHMARK_MAIN();
