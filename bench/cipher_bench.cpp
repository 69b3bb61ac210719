#include <benchmark/benchmark.h>

#include "cipher/cbc.h"
#include "cipher/key_setup.h"

namespace {

void key_setup_reference(benchmark::State& st) {
    quorvan::cipher_state state;
    const quorvan::key_bytes key{};
    for (auto _ : st) {
        quorvan::key_setup(state, key.data());
        benchmark::DoNotOptimize(state.sbox);
    }
}
BENCHMARK(key_setup_reference);

}  // namespace
