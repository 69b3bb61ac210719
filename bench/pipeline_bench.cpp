// The chunk pipeline on a real file, with its reading and writing on helper threads or on
// the calling thread, so that the two can be compared where the choice is made: on one
// core (run it under `taskset -c 0`) the helpers only compete with the cipher.
//
//   encrypt_file/...  what "-c" does: the cipher chain, one sink;
//   decrypt_file/...  what "-d" does into a new output: decryption, two sinks.
//
// The input is a file of QUORVAN_BENCH_MIB MiB (default 512) of pseudo-random bytes in
// $TMPDIR (default /tmp), made once and removed at the end; the outputs go beside it.
// Every iteration starts with no dirty pages left by the one before (sync, not timed).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "filecrypt/chunk_pipeline.h"
#include "filecrypt/pool_policy.h"
#include "filecrypt/thread_budget.h"
#include "library/file_layout.h"
#include "library/keyed_cipher.h"
#include "platform/cores.h"

namespace {

namespace fs = std::filesystem;
using quorvan::pipeline_threads;

const quorvan::key_bytes bench_key = {'q', 'u', 'o', 'r', 'v', 'a', 'n', '-', 'b', 'e',
                                      'n', 'c', 'h', '-', 'k', 'e', 'y', '-', '2', '0'};

std::size_t input_bytes() {
    const char* mib = std::getenv("QUORVAN_BENCH_MIB");
    return static_cast<std::size_t>(mib != nullptr ? std::stoul(mib) : 512) << 20;
}

fs::path scratch_dir() {
    const char* tmp = std::getenv("TMPDIR");
    return fs::path(tmp != nullptr ? tmp : "/tmp") / ("quorvan-pipeline-bench-" + std::to_string(getpid()));
}

void write_random_file(const fs::path& path, std::size_t size) {
    std::mt19937_64 generator(7);
    std::vector<std::uint64_t> piece(std::size_t{1} << 17);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::size_t done = 0; done < size; done += piece.size() * sizeof(std::uint64_t)) {
        for (auto& word : piece) {
            word = generator();
        }
        out.write(reinterpret_cast<const char*>(piece.data()),
                  static_cast<std::streamsize>(piece.size() * 8));
    }
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// The scratch directory with the plaintext and its encryption, made on first use.
struct bench_files {
    fs::path dir = scratch_dir();
    fs::path plain = dir / "plain.bin";
    fs::path encrypted = dir / "plain.enc";

    bench_files() {
        fs::create_directories(dir);
        write_random_file(plain, input_bytes());
        auto input = quorvan::input_file::open(plain.string());
        auto output = quorvan::output_file::create_new(encrypted.string());
        if (!input || !output || !encrypt(*input, *output, pipeline_threads::chosen) || !output->commit()) {
            throw std::runtime_error("cannot encrypt " + plain.string());
        }
    }
    ~bench_files() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    bench_files(const bench_files&) = delete;
    bench_files& operator=(const bench_files&) = delete;

    static bool encrypt(quorvan::input_file& input, quorvan::output_file& output, pipeline_threads threads) {
        quorvan::keyed_cipher cipher(bench_key);
        quorvan::layout_encryptor encryptor(cipher.cbc(), quorvan::block{});
        const quorvan::pipeline_sink sinks[] = {{&output}};
        const auto result = quorvan::run_pipeline(
            input, sinks,
            [&](const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
                return encryptor.update(in, size, out);
            },
            threads);
        return result.status == quorvan::transfer_status::ok;
    }
};

bench_files& files() {
    static bench_files made;
    return made;
}

void encrypt_file(benchmark::State& st, pipeline_threads threads) {
    const fs::path out_path = files().dir / "out.enc";
    for (auto _ : st) {
        st.PauseTiming();
        fs::remove(out_path);
        sync();
        st.ResumeTiming();
        auto input = quorvan::input_file::open(files().plain.string());
        auto output = quorvan::output_file::create_new(out_path.string());
        if (!input || !output || !bench_files::encrypt(*input, *output, threads) || !output->commit()) {
            st.SkipWithError("encryption failed");
            break;
        }
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * input_bytes()));
}

void decrypt_file(benchmark::State& st, pipeline_threads threads) {
    const fs::path temp_path = files().dir / "temp.bin";
    const fs::path out_path = files().dir / "out.dec";
    for (auto _ : st) {
        st.PauseTiming();
        fs::remove(temp_path);
        fs::remove(out_path);
        sync();
        st.ResumeTiming();
        auto input = quorvan::input_file::open(files().encrypted.string());
        auto temp = quorvan::output_file::create_new(temp_path.string());
        auto output = quorvan::output_file::create_new(out_path.string());
        if (!input || !temp || !output) {
            st.SkipWithError("cannot open the files");
            break;
        }
        // The decryption's threads as the program gives them beside two sinks.
        const unsigned cores = quorvan::usable_cores();
        quorvan::caller_waits waits;
        quorvan::stream_pool_policy policy(waits, quorvan::transform_threads(2, cores));
        quorvan::keyed_cipher cipher(bench_key, cores, &policy);
        quorvan::layout_decryptor decryptor(cipher.cbc());
        const quorvan::pipeline_sink sinks[] = {{&*temp}, {&*output}};
        const auto result = quorvan::run_pipeline(
            *input, sinks,
            [&](const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
                return decryptor.update(in, size, out);
            },
            threads, &waits);
        if (result.status != quorvan::transfer_status::ok || !temp->commit() || !output->commit()) {
            st.SkipWithError("decryption failed");
            break;
        }
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * input_bytes()));
}

BENCHMARK_CAPTURE(encrypt_file, helpers, pipeline_threads::helpers)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(encrypt_file, calling_thread, pipeline_threads::calling_thread)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(decrypt_file, helpers, pipeline_threads::helpers)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(decrypt_file, calling_thread, pipeline_threads::calling_thread)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
