// Whole files through the real binary at sizes around the pipeline's chunk boundaries,
// compared with the layout computed in memory by the reference transform.
#include <gtest/gtest.h>

#include <cstring>

#include "filecrypt/chunk_pipeline.h"
#include "filecrypt/iv_state.h"
#include "filecrypt_test_support.h"

namespace quorvan::testing {
namespace {

// The file "-c" writes in a fresh directory, computed without the binary.
bytes fresh_directory_encryption(const bytes& plain) {
    cipher_state iv_state;
    const block iv = derive_iv(iv_state, default_iv, counter_start);
    return keyed_cipher().encrypt(plain, iv);
}

TEST(ChunkBoundaries, CommandsMatchTheReferenceAroundEveryChunkEdge) {
    const std::size_t chunk = pipeline_chunk_size;
    const std::size_t sizes[] = {chunk - 33, chunk - 1,      chunk,          chunk + 1,    chunk + 31,
                                 chunk + 32, 2 * chunk - 32, 2 * chunk + 33, 3 * chunk + 7};
    std::uint64_t seed = 1;
    for (const std::size_t size : sizes) {
        scratch_dir dir;
        const bytes plain = random_bytes(size, seed++);
        write_file(dir / "plain", plain);
        const run_result enc = run_quorvan({"-c", "plain", "cipher"}, dir.path(), full_key_line);
        ASSERT_EQ(enc.status, 0) << size << enc.out;
        EXPECT_EQ(read_file(dir / "cipher"), fresh_directory_encryption(plain)) << size;
        const run_result dec = run_quorvan({"-d", "cipher", "back"}, dir.path(), full_key_line);
        ASSERT_EQ(dec.status, 0) << size << dec.out;
        EXPECT_EQ(read_file(dir / "back"), plain) << size;
        EXPECT_EQ(std::filesystem::file_size(dir / "temp.bin"), encrypted_size(size) - block_size) << size;
    }
}

// The transfer helpers on real files: order kept across chunks, and each failure named.
TEST(ChunkPipeline, TransformsEveryChunkInOrderAndReportsFailures) {
    scratch_dir dir;
    const bytes data = random_bytes(2 * pipeline_chunk_size + 5, 99);
    write_file(dir / "in", data);
    {
        auto in = input_file::open((dir / "in").string());
        auto out = output_file::open((dir / "out").string(), output_access::write_only);
        ASSERT_TRUE(in && out);
        out->claim();
        const pipeline_sink sinks[] = {{&*out}};
        const auto result =
            run_pipeline(*in, sinks, [](const std::uint8_t* p, std::size_t n, std::uint8_t* o) {
                for (std::size_t i = 0; i < n; ++i) {
                    o[i] = static_cast<std::uint8_t>(p[i] ^ 0x5a);
                }
                return n;
            });
        EXPECT_EQ(result.status, transfer_status::ok);
        ASSERT_TRUE(out->commit());
    }
    bytes expected = data;
    for (auto& b : expected) {
        b ^= 0x5a;
    }
    EXPECT_EQ(read_file(dir / "out"), expected);

    const auto copy = [](std::uint8_t const* p, std::size_t n, std::uint8_t* o) {
        std::memcpy(o, p, n);
        return n;
    };
    {
        auto in = input_file::open((dir / "in").string());
        auto full = output_file::open("/dev/full", output_access::write_only);
        ASSERT_TRUE(in && full);
        const pipeline_sink sinks[] = {{&*full}};
        EXPECT_EQ(run_pipeline(*in, sinks, copy).status, transfer_status::write_failed);
        full->release();
    }
    {
        auto unreadable = input_file::open(dir.path().string());  // a directory opens but cannot be read
        auto out = output_file::open((dir / "out2").string(), output_access::write_only);
        ASSERT_TRUE(unreadable && out);
        const pipeline_sink sinks[] = {{&*out}};
        EXPECT_EQ(run_pipeline(*unreadable, sinks, copy).status, transfer_status::read_failed);
    }
    {
        auto in = input_file::open((dir / "in").string());
        auto out = output_file::open((dir / "prefix").string(), output_access::write_only);
        ASSERT_TRUE(in && out);
        out->claim();
        EXPECT_EQ(copy_bytes(*in, *out, pipeline_chunk_size + 3), transfer_status::ok);
        ASSERT_TRUE(out->commit());
        EXPECT_EQ(read_file(dir / "prefix"), bytes(data.begin(), data.begin() + pipeline_chunk_size + 3));
    }
    {
        auto in = input_file::open((dir / "in").string());
        auto out = output_file::open((dir / "toolong").string(), output_access::write_only);
        ASSERT_TRUE(in && out);
        out->claim();
        EXPECT_EQ(copy_bytes(*in, *out, data.size() + 1), transfer_status::read_failed);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "out2"));
    EXPECT_FALSE(std::filesystem::exists(dir / "toolong"));
}

// An output that did not exist is created, and cut to the plaintext, while temp.bin is
// written; one that existed is left alone until the stream is known to be sound.
TEST(ChunkPipeline, DecryptionIntoANewOrAnExistingOutputGivesTheSameFiles) {
    for (const bool existing : {false, true}) {
        scratch_dir dir;
        const bytes plain = random_bytes(pipeline_chunk_size + 45, existing ? 8 : 9);
        write_file(dir / "enc", fresh_directory_encryption(plain));
        if (existing) {
            write_file(dir / "out", random_bytes(3 * pipeline_chunk_size, 10));  // longer than the plaintext
        }
        const run_result r = run_quorvan({"-d", "enc", "out"}, dir.path(), full_key_line);
        EXPECT_EQ(r.status, 0) << existing;
        EXPECT_EQ(read_file(dir / "out"), plain) << existing;
        EXPECT_EQ(std::filesystem::file_size(dir / "temp.bin"), encrypted_size(plain.size()) - block_size);
    }
}

}  // namespace
}  // namespace quorvan::testing
