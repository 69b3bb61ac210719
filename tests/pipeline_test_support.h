// A transform shaped like the file layouts and output files with a head of their own,
// for the tests of the chunk pipeline.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "filecrypt/chunk_pipeline.h"
#include "test_support.h"

namespace quorvan::testing {

inline constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::uint8_t stream_mask = 0x5a;

// Shaped like the file layouts: emits only the whole 32-byte blocks the bytes so far
// complete, keeping a partial block for the next chunk, so that output chunks neither
// match the input chunks in size nor start where they start.  Each byte is XORed with a
// constant, so a sink that got an input buffer instead of an output buffer shows.
class block_transform {
public:
    std::size_t operator()(const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
        std::size_t produced = 0;
        for (std::size_t i = 0; i < size; ++i) {
            pending_[pending_size_++] = in[i];
            if (pending_size_ == pending_.size()) {
                for (const std::uint8_t b : pending_) {
                    out[produced++] = b ^ stream_mask;
                }
                pending_size_ = 0;
            }
        }
        return produced;
    }

private:
    std::array<std::uint8_t, 32> pending_{};
    std::size_t pending_size_ = 0;
};

// What block_transform makes of the whole input.
inline bytes block_stream(const bytes& data) {
    bytes stream(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(data.size() / 32 * 32));
    for (auto& b : stream) {
        b ^= stream_mask;
    }
    return stream;
}

inline std::string threads_name(pipeline_threads threads) {
    switch (threads) {
        case pipeline_threads::chosen:
            return "chosen";
        case pipeline_threads::helpers:
            return "helpers";
        case pipeline_threads::calling_thread:
            return "calling thread";
    }
    return "?";
}

// Output files for a run, each already holding a few bytes of its own, so that a sink
// is seen to be written from its position on.
struct sink_files {
    std::vector<std::filesystem::path> paths;
    std::vector<bytes> heads;
    std::vector<output_file> files;
    std::vector<pipeline_sink> sinks;

    sink_files(const scratch_dir& dir, const std::vector<std::uint64_t>& limits) {
        for (std::size_t i = 0; i < limits.size(); ++i) {
            paths.push_back(dir / ("sink" + std::to_string(i)));
            heads.push_back(random_bytes(i + 1, 500 + i));
            auto file = output_file::open(paths.back().string());
            EXPECT_TRUE(file);
            file->claim();
            EXPECT_TRUE(file->write_all(heads.back().data(), heads.back().size()));
            files.push_back(std::move(*file));
        }
        for (std::size_t i = 0; i < limits.size(); ++i) {
            sinks.push_back({&files[i], limits[i]});
        }
    }
    void commit() {
        for (auto& f : files) {
            EXPECT_TRUE(f.commit());
        }
    }
    // Each file is its head and then the first `limit` bytes of `stream`.
    void expect_prefixes(const bytes& stream, const std::string& what) const {
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const auto taken =
                static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(sinks[i].limit, stream.size()));
            bytes expected = heads[i];
            expected.insert(expected.end(), stream.begin(), stream.begin() + taken);
            EXPECT_TRUE(read_file(paths[i]) == expected) << what << ", sink " << i;
        }
    }
};

inline pipeline_result run_blocks(input_file& input, const sink_files& out, pipeline_threads threads) {
    block_transform transform;
    return run_pipeline(input, out.sinks, std::ref(transform), threads);
}

}  // namespace quorvan::testing
