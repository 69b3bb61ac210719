// Runs that overlap in one working directory: they take turns on the shared files, so
// every encryption gets an IV of its own and every decryption its own plaintext back.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "child_process.h"
#include "filecrypt/iv_state.h"
#include "filecrypt_test_support.h"
#include "test_support.h"

namespace quorvan::testing {
namespace {

using children = std::vector<std::unique_ptr<quorvan_child>>;

// Starts one run per argument list, all held at one gate and released together.
std::vector<run_result> run_all_at_once(const std::vector<std::vector<std::string>>& arg_lists,
                                        const scratch_dir& dir) {
    start_gate gate;
    children runs;
    for (const auto& args : arg_lists) {
        runs.push_back(
            std::make_unique<quorvan_child>(args, dir.path(), full_key_line, child_options{&gate, {}}));
    }
    gate.open();
    std::vector<run_result> results;
    for (auto& run : runs) {
        results.push_back(run->wait());
    }
    return results;
}

// The state files after `runs` encryptions one after the other from a fresh directory,
// and the IV of each: each run derives its IV from the one before and the counter.
struct sequential_state {
    std::set<block> ivs;
    block last_iv{};
    counter_bytes counter = counter_start;
};

sequential_state advance(sequential_state s, int runs) {
    block chain = s.ivs.empty() ? default_iv : s.last_iv;
    for (int i = 0; i < runs; ++i) {
        chain = derive_iv(chain, s.counter);
        s.ivs.insert(chain);
        counter_increment(s.counter);
    }
    s.last_iv = chain;
    return s;
}

TEST(Concurrency, SimultaneousEncryptionsTakeTurnsOnTheState) {
    constexpr int runs = 16;
    scratch_dir dir;
    const bytes plain = random_bytes(1000, 71);
    write_file(dir / "in", plain);
    // The first round also races to create the state files; the second finds them.
    sequential_state expected;
    for (int round = 0; round < 2; ++round) {
        std::vector<std::vector<std::string>> arg_lists;
        for (int i = 0; i < runs; ++i) {
            arg_lists.push_back({"-c", "in", "out" + std::to_string(round) + "-" + std::to_string(i)});
        }
        const std::vector<run_result> results = run_all_at_once(arg_lists, dir);
        const sequential_state before = expected;
        expected = advance(expected, runs);

        std::set<block> ivs;
        for (std::size_t i = 0; i < results.size(); ++i) {
            const std::string& output = arg_lists[i][2];
            EXPECT_EQ(results[i].out, encrypt_banner("in") + encrypt_done) << output;
            EXPECT_EQ(results[i].status, 0) << output;
            const bytes file = read_file(dir / output);
            ASSERT_EQ(file.size(), encrypted_length(plain.size())) << output;
            const block iv = block_at(file, 0);
            ivs.insert(iv);
            EXPECT_EQ(reference_cipher().decrypt(file), plain) << output;
        }
        // Distinct, and exactly those that sixteen runs in a row would have derived.
        std::set<block> this_round;
        for (const block& iv : expected.ivs) {
            if (before.ivs.count(iv) == 0) {
                this_round.insert(iv);
            }
        }
        EXPECT_EQ(ivs.size(), static_cast<std::size_t>(runs)) << "round " << round;
        EXPECT_EQ(ivs, this_round) << "round " << round;
        EXPECT_EQ(read_file(dir / "counter.bin"), bytes(expected.counter.begin(), expected.counter.end()));
        EXPECT_EQ(read_file(dir / "iv.bin"), bytes(expected.last_iv.begin(), expected.last_iv.end()));
    }
    // Nothing but the state files and the outputs: no file made on the way is left.
    EXPECT_EQ(list_dir(dir.path()).size(), 3u + 2 * runs);
}

TEST(Concurrency, SimultaneousDecryptionsEachGetTheirOwnPlaintext) {
    constexpr int runs = 8;
    scratch_dir dir;
    std::vector<bytes> plains;
    // Sizes of a few chunks, all different, so that runs overlap and a decrypted stream
    // written over another's cannot go unseen.
    for (int i = 0; i < runs; ++i) {
        plains.push_back(random_bytes((std::size_t{1} << 20) + 4099 * static_cast<std::size_t>(i), 80 + i));
        write_file(dir / ("plain" + std::to_string(i)), plains.back());
        const run_result enc = run_quorvan({"-c", "plain" + std::to_string(i), "enc" + std::to_string(i)},
                                           dir.path(), full_key_line);
        ASSERT_EQ(enc.status, 0);
    }
    std::vector<std::vector<std::string>> arg_lists;
    for (int i = 0; i < runs; ++i) {
        arg_lists.push_back({"-d", "enc" + std::to_string(i), "back" + std::to_string(i)});
    }
    const std::vector<run_result> results = run_all_at_once(arg_lists, dir);
    for (int i = 0; i < runs; ++i) {
        EXPECT_EQ(results[i].out, decrypt_banner("enc" + std::to_string(i)) + decrypt_done) << i;
        EXPECT_EQ(results[i].status, 0) << i;
        EXPECT_TRUE(read_file(dir / ("back" + std::to_string(i))) == plains[i]) << i;
    }
    // temp.bin is whole: the decrypted stream of one of them, from its first byte on.
    const bytes temp = read_file(dir / "temp.bin");
    bool matches_one = false;
    for (const bytes& plain : plains) {
        matches_one = matches_one || (temp.size() == encrypted_length(plain.size()) - block_length &&
                                      std::equal(plain.begin(), plain.end(), temp.begin()));
    }
    EXPECT_TRUE(matches_one);
}

}  // namespace
}  // namespace quorvan::testing
