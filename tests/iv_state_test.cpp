// The IV and counter state files that every "-c" run reads and rewrites.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "cipher/key_setup.h"
#include "cipher/key_setup_paths.h"
#include "cipher_test_support.h"
#include "filecrypt/iv_state.h"
#include "filecrypt_test_support.h"
#include "test_support.h"

namespace quorvan::testing {
namespace {

namespace fs = std::filesystem;

bytes as_bytes(const block& b) {
    return bytes(b.begin(), b.end());
}
block as_block(const bytes& b) {
    EXPECT_EQ(b.size(), static_cast<std::size_t>(block_length));
    block out{};
    std::copy_n(b.begin(), std::min<std::size_t>(b.size(), block_length), out.begin());
    return out;
}

// The IV a run derives from the given chain and counter, computed without the binary.
block expected_iv(const block& previous, const counter_bytes& counter) {
    return derive_iv(previous, counter);
}

// Encrypts a small input in `dir` and returns the output file.
bytes encrypt_once(const scratch_dir& dir) {
    if (!fs::exists(dir / "in")) {
        write_file(dir / "in", text_bytes("state file test input"));
    }
    const run_result r = run_quorvan({"-c", "in", "out"}, dir.path(), full_key_line);
    expect_run(r, encrypt_banner("in") + encrypt_done, 0, "");
    return read_file(dir / "out");
}

TEST(CounterIncrement, FollowsTheCarryRule) {
    const struct {
        counter_bytes before;
        counter_bytes after;
    } rows[] = {
        // No carry, a carry into byte 6, a chain, a full rollover, and an all-0xFF start.
        {{0, 0, 0, 0, 0, 0, 0, 0x01}, {0, 0, 0, 0, 0, 0, 0, 0x02}},
        {{0, 0, 0, 0, 0, 0, 0, 0xFF}, {0, 0, 0, 0, 0, 0, 0x01, 0}},
        {{0, 0, 0, 0, 0, 0, 0xFE, 0xFF}, {0, 0, 0, 0, 0, 0x01, 0, 0}},
        {{0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFF}, {0, 0, 0, 0, 0, 0, 0, 0}},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}},
        // Byte 7 reaches 255 without a carry; bytes 0..6 never do.
        {{0, 0, 0, 0, 0, 0, 0, 0xFE}, {0, 0, 0, 0, 0, 0, 0, 0xFF}},
        {{0, 0, 0, 0, 0, 0, 0xFD, 0xFF}, {0, 0, 0, 0, 0, 0, 0xFE, 0}},
        // A carry chain that stops in the middle, leaving the upper bytes alone.
        {{0x12, 0x34, 0x56, 0x00, 0x00, 0xFE, 0xFE, 0xFF}, {0x12, 0x34, 0x56, 0x00, 0x01, 0, 0, 0}},
        {{0x01, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFF}, {0x02, 0, 0, 0, 0, 0, 0, 0}},
        {{0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0xFF}, {0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0E, 0}},
    };
    for (const auto& row : rows) {
        counter_bytes c = row.before;
        counter_increment(c);
        EXPECT_EQ(c, row.after) << ::testing::PrintToString(row.before);
    }
}

// Every path derives the IV that the reference key setup and feistel_keyed give, from
// the start values and from a previous IV and counter with every byte in use.
TEST(DeriveIv, EveryPathGivesTheReferenceIv) {
    const struct {
        block previous;
        counter_bytes counter;
    } cases[] = {
        {default_iv, counter_start},
        {testing::random_block(16), {0xFE, 0x01, 0x80, 0x7F, 0x10, 0xC3, 0x5A, 0xFF}},
    };
    for (const auto& c : cases) {
        block mixed{};
        for (std::size_t i = 0; i < block_length; ++i) {
            mixed[i] = c.previous[i] ^ c.counter[i % 8];
        }
        key_bytes iv_key{};
        for (std::size_t i = 0; i < key_length; ++i) {
            iv_key[i] = mixed[block_length - 1 - i];
        }
        cipher_state reference;
        key_setup_reference(reference, iv_key.data());
        feistel_keyed(reference, mixed.data(), data_stage_count);
        for (const cipher_path path : compiled_paths()) {
            if (path_runs_here(path)) {
                EXPECT_EQ(derive_iv(c.previous, c.counter, path), reference.block_out) << path_name(path);
            }
        }
    }
}

TEST(IvState, FirstAndSecondRunInAFreshDirectory) {
    scratch_dir dir;
    const bytes first = encrypt_once(dir);
    const block iv1 = expected_iv(default_iv, counter_start);
    EXPECT_EQ(block_at(first, 0), iv1);
    EXPECT_EQ(read_file(dir / "iv.bin"), as_bytes(iv1));
    EXPECT_EQ(read_file(dir / "counter.bin"), bytes({0, 0, 0, 0, 0, 0, 0, 2}));

    const bytes second = encrypt_once(dir);
    const block iv2 = expected_iv(iv1, {0, 0, 0, 0, 0, 0, 0, 2});
    EXPECT_EQ(block_at(second, 0), iv2);
    EXPECT_EQ(read_file(dir / "iv.bin"), as_bytes(iv2));
    EXPECT_EQ(read_file(dir / "counter.bin"), bytes({0, 0, 0, 0, 0, 0, 0, 3}));
    EXPECT_NE(first, second);  // same input, same key, fresh IV
    EXPECT_EQ(first.size(), second.size());

    // Without its state the directory starts over from the very first IV.
    fs::remove(dir / "iv.bin");
    fs::remove(dir / "counter.bin");
    EXPECT_EQ(encrypt_once(dir), first);
}

TEST(IvState, StateFilesAsFoundDecideTheIv) {
    const bytes stored_iv = random_bytes(32, 41);
    struct state_case {
        const char* what;
        std::optional<bytes> iv_file;  // nullopt: missing
        std::optional<bytes> counter_file;
        block chain_read;  // what the run must take as the previous IV
        counter_bytes counter_read;
        bytes counter_written;
    };
    const bytes forty = random_bytes(40, 42);
    const bytes ten = random_bytes(10, 43);
    block ten_padded{};
    ten_padded.fill(0xFF);
    std::copy(ten.begin(), ten.end(), ten_padded.begin());
    block all_ff{};
    all_ff.fill(0xFF);
    const state_case cases[] = {
        {"empty iv.bin", bytes{}, std::nullopt, all_ff, counter_start, {0, 0, 0, 0, 0, 0, 0, 2}},
        {"empty counter.bin",
         std::nullopt,
         bytes{},
         default_iv,
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}},
        {"40-byte iv.bin",
         forty,
         std::nullopt,
         as_block(bytes(forty.begin(), forty.begin() + 32)),
         counter_start,
         {0, 0, 0, 0, 0, 0, 0, 2}},
        {"10-byte iv.bin", ten, std::nullopt, ten_padded, counter_start, {0, 0, 0, 0, 0, 0, 0, 2}},
        {"3-byte counter.bin",
         stored_iv,
         bytes{0x10, 0x20, 0x30},
         as_block(stored_iv),
         {0x10, 0x20, 0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         {0x10, 0x20, 0x30, 0xFF, 0xFF, 0xFF, 0, 0}},
        {"12-byte counter.bin",
         stored_iv,
         bytes{0, 0, 0, 0, 0, 0, 0x01, 0xFF, 0xAA, 0xBB, 0xCC, 0xDD},
         as_block(stored_iv),
         {0, 0, 0, 0, 0, 0, 0x01, 0xFF},
         {0, 0, 0, 0, 0, 0, 0x02, 0}},
        {"counter.bin missing, iv.bin kept",
         stored_iv,
         std::nullopt,
         as_block(stored_iv),
         counter_start,
         {0, 0, 0, 0, 0, 0, 0, 2}},
    };
    for (const auto& c : cases) {
        scratch_dir dir;
        if (c.iv_file) {
            write_file(dir / "iv.bin", *c.iv_file);
        }
        if (c.counter_file) {
            write_file(dir / "counter.bin", *c.counter_file);
        }
        const block iv = expected_iv(c.chain_read, c.counter_read);
        const bytes out = encrypt_once(dir);
        EXPECT_EQ(block_at(out, 0), iv) << c.what;
        EXPECT_EQ(read_file(dir / "iv.bin"), as_bytes(iv)) << c.what;
        EXPECT_EQ(read_file(dir / "counter.bin"), c.counter_written) << c.what;
    }
}

TEST(IvState, AFailingEncryptionStillAdvancesTheState) {
    scratch_dir dir;
    const run_result r = run_quorvan({"-c", "missing", "out"}, dir.path(), full_key_line);
    expect_run(r, encrypt_banner("missing") + "Error file doesn't exist\n", 1, "");
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"counter.bin", "iv.bin"}));
    const block iv1 = expected_iv(default_iv, counter_start);
    EXPECT_EQ(read_file(dir / "iv.bin"), as_bytes(iv1));
    EXPECT_EQ(read_file(dir / "counter.bin"), bytes({0, 0, 0, 0, 0, 0, 0, 2}));

    // The next successful run follows on from the failed one.
    const bytes out = encrypt_once(dir);
    EXPECT_EQ(block_at(out, 0), expected_iv(iv1, {0, 0, 0, 0, 0, 0, 0, 2}));
}

TEST(IvState, DecryptionNeitherReadsNorWritesTheState) {
    scratch_dir dir;
    const bytes encrypted = encrypt_once(dir);
    const bytes iv_before = read_file(dir / "iv.bin");
    const bytes counter_before = read_file(dir / "counter.bin");

    scratch_dir elsewhere;  // no state files at all
    write_file(elsewhere / "enc", encrypted);
    const std::vector<std::vector<std::string>> runs = {
        {"-d", "out", "back"},      // success
        {"-d", "missing", "back"},  // input missing
        {"-d", "in", "back"},       // too short: damaged
    };
    for (const auto& args : runs) {
        run_quorvan(args, dir.path(), full_key_line);
        EXPECT_EQ(read_file(dir / "iv.bin"), iv_before) << shown(args);
        EXPECT_EQ(read_file(dir / "counter.bin"), counter_before) << shown(args);
    }
    EXPECT_EQ(read_file(dir / "back"), text_bytes("state file test input"));

    const run_result r = run_quorvan({"-d", "enc", "back"}, elsewhere.path(), full_key_line);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(list_dir(elsewhere.path()), (std::vector<std::string>{"back", "enc", "temp.bin"}));
}

// A state file that cannot be read or rewritten stops "-c" before it says anything else
// or asks for the key, and no output appears.
TEST(IvState, AnUnusableStateFileStopsEncryptionAtOnce) {
    const bytes iv_content = random_bytes(32, 51);
    const bytes counter_content = {0, 0, 0, 0, 0, 0, 0, 9};
    const struct {
        const char* what;
        bool iv_is_dir;
        bool counter_is_dir;
        std::string full_link;  // the state file that is a link to /dev/full (reads zeros, takes no write)
        std::string message;
    } cases[] = {
        {"iv.bin a directory", true, false, "", "Error file iv.bin can't be read\n"},
        {"counter.bin a directory", false, true, "", "Error file counter.bin can't be read\n"},
        {"iv.bin on a full device", false, false, "iv.bin", "Error file iv.bin can't be written\n"},
        {"counter.bin on a full device", false, false, "counter.bin",
         "Error file counter.bin can't be written\n"},
    };
    std::optional<std::string> not_tried;
    for (const auto& c : cases) {
        scratch_dir dir;
        write_file(dir / "in", text_bytes("some input"));
        if (!c.full_link.empty() && !fs::is_character_file("/dev/full")) {
            not_tried = "no /dev/full here";
            continue;
        }
        bool made = true;
        for (const auto& [name, is_dir, content] :
             {std::tuple{"iv.bin", c.iv_is_dir, iv_content},
              std::tuple{"counter.bin", c.counter_is_dir, counter_content}}) {
            if (is_dir) {
                fs::create_directory(dir / name);
            } else if (c.full_link == name) {
                if (const auto refused = symlink_refusal("/dev/full", dir / name)) {
                    not_tried = refused;
                    made = false;
                }
            } else {
                write_file(dir / name, content);
            }
        }
        if (!made) {
            continue;
        }
        const run_result r = run_quorvan({"-c", "in", "out"}, dir.path(), full_key_line);
        expect_run(r, c.message, 1, c.what);
        EXPECT_FALSE(fs::exists(dir / "out")) << c.what;
        EXPECT_EQ(read_file(dir / "in"), text_bytes("some input")) << c.what;
        // The state that could be read is not advanced when the IV cannot be recorded.
        if (c.iv_is_dir || c.full_link == "iv.bin") {
            EXPECT_EQ(read_file(dir / "counter.bin"), counter_content) << c.what;
        }
        if (c.counter_is_dir) {
            EXPECT_EQ(read_file(dir / "iv.bin"), iv_content) << c.what;
        }
    }
    if (not_tried) {
        GTEST_SKIP() << "the cases of a link to /dev/full were not tried: " << *not_tried;
    }
}

}  // namespace
}  // namespace quorvan::testing
