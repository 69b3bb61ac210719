// Cipher throughput: the reference evaluation beside every fast path this processor
// runs, in one run so that the ratios compare like with like.
//
//   chain/...      CBC encryption, one dependent chain of blocks (one core by nature);
//   blocks/...     CBC decryption, independent blocks, on 1, 2 and all usable cores;
//   key_setup/...  the key schedule, ~13,300 evaluations of round_fixed.
//
// Buffers are 4 MiB per call: large enough that a call costs its blocks alone (the file
// commands hand the cipher 2 MiB chunks with helper threads, 256 KiB on one core).
//
// On x86-64 every cipher benchmark also reports cycles_per_block: its time a block times
// the core's clock, which a chain of dependent adds (one cycle each on every x86 core of
// the last decade) measures right after the benchmark's own runs, on the same core and
// at the same boost.  A virtual machine exposes no cycle counter, and the TSC ticks at
// its own fixed rate; the chain is what the core really does.  The time is the calling
// thread's processor time on one thread (what another process takes of the core is not
// the kernel's), the wall time with helper threads.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cipher/cbc.h"
#include "cipher/key_setup.h"
#include "cipher/key_setup_paths.h"
#include "cipher/paths.h"
#include "platform/cores.h"

namespace {

using quorvan::block_length;

constexpr std::size_t chunk_bytes = std::size_t{4} << 20;
constexpr std::size_t chunk_blocks = chunk_bytes / block_length;
// The reference is ~100 times slower; a smaller buffer keeps its runs short.
constexpr std::size_t reference_blocks = 4096;

const quorvan::key_bytes bench_key = {'q', 'u', 'o', 'r', 'v', 'a', 'n', '-', 'b', 'e',
                                      'n', 'c', 'h', '-', 'k', 'e', 'y', '-', '2', '0'};

quorvan::cipher_state keyed_state() {
    quorvan::cipher_state state{};
    quorvan::key_setup(state, bench_key.data());
    return state;
}

std::vector<std::uint8_t> filled(std::size_t blocks) {
    std::vector<std::uint8_t> data(blocks * block_length);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
    }
    return data;
}

// The core's clock in cycles a second, from a chain of dependent adds; 0 where there is
// no such chain here.
double measured_clock() {
#if defined(__x86_64__)
    constexpr std::uint64_t rounds = 1 << 20;
    constexpr int adds_per_round = 32;
    double best = 0;
    // The best of a few passes: a pass cut by an interrupt or a migration only reads slow.
    for (int pass = 0; pass < 5; ++pass) {
        std::uint64_t value = 0;
        const auto start = std::chrono::steady_clock::now();
        for (std::uint64_t r = 0; r < rounds; ++r) {
            // 32 adds, each needing the one before: 32 cycles whatever the loop costs,
            // since the loop's own counter is a chain of its own.
            __asm__ volatile(".rept 32\n\taddq $1, %0\n\t.endr" : "+r"(value));
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        const double hz = static_cast<double>(rounds * adds_per_round) / took.count();
        best = hz > best ? hz : best;
    }
    return best;
#else
    return 0;
#endif
}

// Seconds on the calling thread's processor time, or on the wall clock.
double now(bool wall) {
    if (wall) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Reports cycles_per_block from the run's time per block and the clock measured now.
void report_cycles(benchmark::State& st, double took, std::size_t blocks) {
    const double hz = measured_clock();
    if (hz == 0 || st.iterations() == 0) {
        return;
    }
    st.counters["cycles_per_block"] = took * hz / static_cast<double>(st.iterations() * blocks);
    st.counters["clock_ghz"] = hz / 1e9;
}

enum class direction { encrypt, decrypt };

// Runs `cbc` over a buffer of `blocks` blocks in place, over and over; `threaded` when it
// may run on helper threads.
void run_cbc(benchmark::State& st, quorvan::cbc_transform& cbc, direction dir, std::size_t blocks,
             bool threaded) {
    std::vector<std::uint8_t> data = filled(blocks);
    quorvan::block chain{};
    const double start = now(threaded);
    for (auto _ : st) {
        if (dir == direction::encrypt) {
            cbc.encrypt(chain, data.data(), data.data(), blocks);
        } else {
            cbc.decrypt(chain, data.data(), data.data(), blocks);
        }
        benchmark::DoNotOptimize(data.data());
        benchmark::ClobberMemory();
    }
    report_cycles(st, now(threaded) - start, blocks);
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * blocks * block_length));
    st.counters["s_per_block"] =
        benchmark::Counter(static_cast<double>(st.iterations() * blocks),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void reference_cbc(benchmark::State& st, direction dir) {
    quorvan::cipher_state state = keyed_state();
    run_cbc(st, *quorvan::make_reference_cbc(state), dir, reference_blocks, false);
}

void kernel_cbc(benchmark::State& st, direction dir, quorvan::cipher_path path, unsigned threads) {
    quorvan::cipher_state state = keyed_state();
    const auto cbc = quorvan::make_cbc(state, {path, threads});
    run_cbc(st, *cbc, dir, chunk_blocks, threads > 1);
}

void key_setup_reference(benchmark::State& st) {
    quorvan::cipher_state state{};
    for (auto _ : st) {
        quorvan::key_setup_reference(state, bench_key.data());
        benchmark::DoNotOptimize(state.sbox);
    }
}

void key_setup_path(benchmark::State& st, quorvan::cipher_path path) {
    quorvan::cipher_state state{};
    for (auto _ : st) {
        quorvan::key_setup_on_path(state, bench_key.data(), path);
        benchmark::DoNotOptimize(state.sbox);
    }
}

void register_all() {
    using quorvan::cipher_path;
    std::vector<cipher_path> paths;
    for (const cipher_path p : quorvan::compiled_paths()) {
        if (quorvan::path_runs_here(p)) {
            paths.push_back(p);
        }
    }
    const unsigned all = quorvan::usable_cores();

    benchmark::RegisterBenchmark("chain/reference", reference_cbc, direction::encrypt);
    for (const cipher_path p : paths) {
        benchmark::RegisterBenchmark((std::string("chain/") + quorvan::path_name(p)).c_str(), kernel_cbc,
                                     direction::encrypt, p, 1u);
    }

    benchmark::RegisterBenchmark("blocks/reference/threads:1", reference_cbc, direction::decrypt);
    for (const cipher_path p : paths) {
        std::vector<unsigned> counts{1};
        if (p == quorvan::fastest_path()) {
            for (unsigned t = 2; t < all; t *= 2) {
                counts.push_back(t);
            }
            if (all > 1) {
                counts.push_back(all);
            }
        }
        for (const unsigned t : counts) {
            const std::string name =
                std::string("blocks/") + quorvan::path_name(p) + "/threads:" + std::to_string(t);
            benchmark::RegisterBenchmark(name.c_str(), kernel_cbc, direction::decrypt, p, t)->UseRealTime();
        }
    }

    benchmark::RegisterBenchmark("key_setup/reference", key_setup_reference)->Unit(benchmark::kMicrosecond);
    for (const cipher_path p : paths) {
        benchmark::RegisterBenchmark((std::string("key_setup/") + quorvan::path_name(p)).c_str(),
                                     key_setup_path, p)
            ->Unit(benchmark::kMicrosecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
