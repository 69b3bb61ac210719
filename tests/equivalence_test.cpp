// Every compiled evaluation of the cipher against the reference transforms: the same
// bytes for random tables, random blocks and every stage count, for chained encryption
// and for independent decryption split over groups and threads, and the same key tables
// from the key schedule.  Paths this processor cannot run are skipped, not passed.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <numeric>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "child_process.h"
#include "cipher/cbc.h"
#include "cipher/cipher_state.h"
#include "cipher/key_setup.h"
#include "cipher/key_setup_paths.h"
#include "cipher/path_kernels.h"
#include "cipher/paths.h"
#include "cipher/worker_pool.h"
#include "cipher_test_support.h"
#include "platform/threads.h"
#include "test_support.h"

namespace quorvan {

// Names the path in test failure messages.
void PrintTo(cipher_path path, std::ostream* os) {
    *os << path_name(path);
}

namespace {

using testing::bytes;
using testing::random_block;
using testing::random_bytes;

// Tables no key schedule would give, to reach lanes and values a real key may not, with
// junk in the work areas, which no transform may read.
cipher_state random_state(std::uint64_t seed) {
    return *testing::random_tables(seed, testing::position_rows::any_entries, testing::work_areas::junk);
}

// feistel_keyed on every block in turn, on a copy of the state.
bytes reference_keyed(cipher_state state, const bytes& in, int stage_count) {
    bytes out(in.size());
    for (std::size_t i = 0; i < in.size(); i += block_length) {
        feistel_keyed(state, in.data() + i, stage_count);
        std::memcpy(out.data() + i, state.block_out.data(), block_length);
    }
    return out;
}

class path_test : public ::testing::TestWithParam<cipher_path> {
protected:
    void SetUp() override {
        if (!path_runs_here(GetParam())) {
            GTEST_SKIP() << "this processor cannot run the " << path_name(GetParam()) << " path";
        }
    }
    const path_kernels& kernels() const { return kernels_for(GetParam()); }
    cbc_options options(unsigned threads) const { return {GetParam(), threads}; }
};

std::string path_label(const ::testing::TestParamInfo<cipher_path>& info) {
    return path_name(info.param);
}

INSTANTIATE_TEST_SUITE_P(compiled, path_test, ::testing::ValuesIn(compiled_paths()), path_label);

// The suite above covers what compiled_paths() lists, so a build that lost its vector
// paths (a processor name the build no longer recognises) would pass it on the portable
// path alone.
TEST(compiled_paths, carry_the_vector_paths_of_the_processor_built_for) {
    std::vector<cipher_path> expected{cipher_path::portable};
#if defined(__x86_64__) || defined(__i386__)
    expected.push_back(cipher_path::ssse3);
    expected.push_back(cipher_path::avx2);
#elif defined(__aarch64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    expected.push_back(cipher_path::neon);
    EXPECT_EQ(fastest_path(), cipher_path::neon) << "every AArch64 processor has NEON";
#endif
    EXPECT_EQ(compiled_paths(), expected);
}

// Block counts around every group size (1, 2, 4 or 8 blocks) with odd remainders.
const std::size_t group_counts[] = {1, 2, 3, 4, 5, 7, 8, 9, 11, 16, 17, 23};

TEST_P(path_test, keyed_transform_matches_reference_at_every_stage_count) {
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
        const cipher_state state = random_state(seed);
        keyed_tables tables{};
        capture_keyed_tables(state, tables);
        for (int stages = 1; stages <= max_stages; ++stages) {
            for (const std::size_t blocks : {std::size_t{1}, std::size_t{13}}) {
                const bytes in = random_bytes(blocks * block_length, seed * 100 + stages);
                bytes out(in.size());
                kernels().keyed_blocks(tables, nullptr, in.data(), out.data(), blocks, stages);
                ASSERT_EQ(out, reference_keyed(state, in, stages))
                    << "seed " << seed << ", stage count " << stages << ", " << blocks << " blocks";
            }
        }
    }
}

// The chain kernel overlaps the last round of a block with the first of the next, which
// needs at least two rounds; one, two and three blocks reach every start and end case.
TEST_P(path_test, chain_kernel_matches_reference_at_every_stage_count) {
    const cipher_state state = random_state(3);
    keyed_tables tables{};
    capture_keyed_tables(state, tables);
    for (int stages = 1; stages <= max_stages; ++stages) {
        for (const std::size_t blocks : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{8}}) {
            const bytes plain = random_bytes(blocks * block_length, stages * 10 + blocks);
            const bytes iv = random_bytes(block_length, stages);
            cipher_state reference = state;
            bytes expected(plain.size());
            bytes chain = iv;
            for (std::size_t i = 0; i < blocks; ++i) {
                bytes work(block_length);
                for (std::size_t j = 0; j < block_length; ++j) {
                    work[j] = plain[i * block_length + j] ^ chain[j];
                }
                feistel_keyed(reference, work.data(), stages);
                chain.assign(reference.block_out.begin(), reference.block_out.end());
                std::copy(chain.begin(), chain.end(),
                          expected.begin() + static_cast<std::ptrdiff_t>(i * block_length));
            }
            bytes fast_chain = iv;
            bytes out(plain.size());
            kernels().keyed_chain(tables, fast_chain.data(), plain.data(), out.data(), blocks, stages);
            ASSERT_EQ(out, expected) << "stage count " << stages << ", " << blocks << " blocks";
            ASSERT_EQ(fast_chain, chain)
                << "chain after stage count " << stages << ", " << blocks << " blocks";
        }
    }
}

TEST_P(path_test, keyed_transform_in_place_matches_separate_buffers) {
    const cipher_state state = random_state(7);
    keyed_tables tables{};
    capture_keyed_tables(state, tables);
    for (const std::size_t blocks : group_counts) {
        const bytes in = random_bytes(blocks * block_length, blocks);
        bytes inout = in;
        kernels().keyed_blocks(tables, nullptr, inout.data(), inout.data(), blocks, data_stage_count);
        EXPECT_EQ(inout, reference_keyed(state, in, data_stage_count)) << blocks << " blocks";
    }
}

TEST_P(path_test, fixed_transform_matches_reference_at_every_stage_count) {
    for (std::uint64_t seed = 11; seed <= 14; ++seed) {
        cipher_state state = random_state(seed);
        for (int stages = 1; stages <= max_stages; ++stages) {
            const bytes in = random_bytes(block_length, seed * 100 + stages);
            block fast{};
            kernels().fixed_block(state.sbox.data(), in.data(), fast.data(), stages);
            feistel_fixed(state, in.data(), stages);
            ASSERT_EQ(fast, state.block_out) << "seed " << seed << ", stage count " << stages;

            // In place, as the generator draws run on block_out.
            block in_place = state.block_out;
            const block copy = in_place;
            kernels().fixed_block(state.sbox.data(), in_place.data(), in_place.data(), stages);
            feistel_fixed(state, copy.data(), stages);
            ASSERT_EQ(in_place, state.block_out) << "in place, seed " << seed << ", stage count " << stages;
        }
    }
}

using cbc_call = void (cbc_transform::*)(block&, const std::uint8_t*, std::uint8_t*, std::size_t);

// Runs `call` over `in` in calls of the given block counts (cycled), carrying the chain
// across them.
bytes run_in_pieces(cbc_transform& cbc, cbc_call call, block chain, const bytes& in,
                    const std::vector<std::size_t>& pieces, bool in_place) {
    bytes out = in_place ? in : bytes(in.size());
    const std::uint8_t* src = in_place ? out.data() : in.data();
    std::size_t done = 0;
    const std::size_t total = in.size() / block_length;
    for (std::size_t p = 0; done < total; ++p) {
        const std::size_t n = std::min(pieces[p % pieces.size()], total - done);
        (cbc.*call)(chain, src + done * block_length, out.data() + done * block_length, n);
        done += n;
    }
    return out;
}

bytes encrypt_in_pieces(cbc_transform& cbc, const block& chain, const bytes& plain,
                        const std::vector<std::size_t>& pieces, bool in_place) {
    return run_in_pieces(cbc, &cbc_transform::encrypt, chain, plain, pieces, in_place);
}

bytes decrypt_in_pieces(cbc_transform& cbc, const block& chain, const bytes& encrypted,
                        const std::vector<std::size_t>& pieces, bool in_place) {
    return run_in_pieces(cbc, &cbc_transform::decrypt, chain, encrypted, pieces, in_place);
}

TEST_P(path_test, chained_encryption_matches_reference) {
    cipher_state state = random_state(21);
    const block iv = random_block(22);
    const bytes plain = random_bytes(301 * block_length, 23);
    const bytes expected = encrypt_in_pieces(*make_reference_cbc(state), iv, plain, {301}, false);
    const auto fast = make_cbc(state, options(1));
    // Calls of one block, odd sizes, and the whole run: the chain must carry across.
    for (const auto& pieces : std::vector<std::vector<std::size_t>>{{301}, {1}, {3, 17, 64, 5}}) {
        for (const bool in_place : {false, true}) {
            EXPECT_EQ(encrypt_in_pieces(*fast, iv, plain, pieces, in_place), expected)
                << pieces.size() << " piece sizes, in place " << in_place;
        }
    }
    block chain = iv;
    bytes out(plain.size());
    fast->encrypt(chain, plain.data(), out.data(), 301);
    EXPECT_TRUE(std::equal(chain.begin(), chain.end(), expected.end() - block_length))
        << "chain after the call";
}

// Decryption of counts that end mid-group, exactly on and around the piece split of a
// threaded call (pieces of at least 512 blocks, aligned to 8, at most 16 per thread),
// with 1, 3 and all threads, in one call and in several.
TEST_P(path_test, independent_decryption_matches_reference) {
    cipher_state state = random_state(31);
    const block iv = random_block(32);
    std::vector<std::size_t> counts(std::begin(group_counts), std::end(group_counts));
    for (const std::size_t around : {std::size_t{1024}, std::size_t{4096}}) {
        for (const std::size_t n : {around - 9, around - 1, around, around + 1, around + 7}) {
            counts.push_back(n);
        }
    }
    // Where three threads reach their piece limit and the pieces start to grow.
    counts.push_back(3 * 16 * 512);
    counts.push_back(3 * 16 * 512 + 13);
    const auto reference = make_reference_cbc(state);
    std::vector<bytes> expected;
    for (const std::size_t blocks : counts) {
        expected.push_back(
            decrypt_in_pieces(*reference, iv, random_bytes(blocks * block_length, blocks), {blocks}, false));
    }
    for (const unsigned threads : {1u, 3u, 0u}) {
        const auto fast = make_cbc(state, options(threads));
        for (std::size_t c = 0; c < counts.size(); ++c) {
            const std::size_t blocks = counts[c];
            const bytes encrypted = random_bytes(blocks * block_length, blocks);
            for (const bool in_place : {false, true}) {
                ASSERT_EQ(decrypt_in_pieces(*fast, iv, encrypted, {blocks}, in_place), expected[c])
                    << blocks << " blocks, " << threads << " threads, in place " << in_place;
            }
            block chain = iv;
            bytes out(encrypted.size());
            fast->decrypt(chain, encrypted.data(), out.data(), blocks);
            ASSERT_TRUE(std::equal(chain.begin(), chain.end(), encrypted.end() - block_length))
                << "chain after " << blocks << " blocks";
        }
        const std::size_t long_run = 5 * 4096 + 3;
        const bytes encrypted = random_bytes(long_run * block_length, 33);
        EXPECT_EQ(decrypt_in_pieces(*fast, iv, encrypted, {4097, 1, 6000, 13}, true),
                  decrypt_in_pieces(*reference, iv, encrypted, {long_run}, false))
            << threads << " threads, several calls";
    }
}

TEST_P(path_test, decryption_undoes_encryption_and_zero_blocks_change_nothing) {
    cipher_state state = random_state(41);
    const auto fast = make_cbc(state, options(0));
    const block iv = random_block(42);
    const bytes plain = random_bytes(20000 * block_length, 43);
    const bytes encrypted = encrypt_in_pieces(*fast, iv, plain, {20000}, false);
    EXPECT_EQ(decrypt_in_pieces(*fast, iv, encrypted, {20000}, true), plain);

    block chain = iv;
    fast->decrypt(chain, nullptr, nullptr, 0);
    fast->encrypt(chain, nullptr, nullptr, 0);
    EXPECT_EQ(chain, iv);
}

// The object works from the tables as they were at its creation.
TEST_P(path_test, cbc_keeps_the_tables_it_was_made_with) {
    cipher_state state = random_state(51);
    const cipher_state original = state;
    const auto fast = make_cbc(state, options(1));
    state = random_state(52);

    cipher_state reference_state = original;
    const block iv = random_block(53);
    const bytes data = random_bytes(40 * block_length, 54);
    EXPECT_EQ(encrypt_in_pieces(*fast, iv, data, {40}, false),
              encrypt_in_pieces(*make_reference_cbc(reference_state), iv, data, {40}, false));
    EXPECT_EQ(decrypt_in_pieces(*fast, iv, data, {40}, false),
              decrypt_in_pieces(*make_reference_cbc(reference_state), iv, data, {40}, false));
}

// A gate on thread starts that lets the first `allowed` through and refuses the rest, as
// a process at its thread limit does, counting every start asked for.
struct rationed_starts {
    unsigned allowed;
    unsigned asked = 0;

    std::function<bool()> gate() {
        return [this] { return ++asked <= allowed; };
    }
};

// Decryption on as many threads as could be started, the caller alone included, gives
// the reference bytes, and a refused start is not asked for again at every call.
TEST(threaded_decryption, gives_the_same_bytes_on_whatever_threads_start) {
    cipher_state state = random_state(61);
    const block iv = random_block(62);
    const std::size_t blocks = 4096 + 7;  // eight pieces for eight threads
    const bytes encrypted = random_bytes(blocks * block_length, 63);
    const bytes expected = decrypt_in_pieces(*make_reference_cbc(state), iv, encrypted, {blocks}, false);
    struct fixture {
        unsigned allowed;
        unsigned asked;  // over two calls
    };
    const fixture cases[] = {
        {0, 1},    // none starts: the caller alone
        {1, 2},    // one of seven workers
        {5, 6},    // most of them
        {7, 7},    // all seven
        {100, 7},  // started once and kept
    };
    for (const fixture& c : cases) {
        rationed_starts starts{c.allowed};
        const auto fast = make_cbc(state, {fastest_path(), 8, starts.gate()});
        for (int call = 0; call < 2; ++call) {
            EXPECT_EQ(decrypt_in_pieces(*fast, iv, encrypted, {blocks}, true), expected)
                << c.allowed << " starts allowed, call " << call;
        }
        EXPECT_EQ(starts.asked, c.asked) << c.allowed << " starts allowed";
    }
}

// Threads start only for work split into pieces, and no more than its pieces need.
TEST(threaded_decryption, starts_no_thread_for_small_buffers_and_no_more_than_the_pieces) {
    cipher_state state = random_state(71);
    const block iv = random_block(72);
    struct fixture {
        std::size_t blocks;
        unsigned asked;
    };
    const fixture cases[] = {
        {1, 0},         // a one-block file
        {1023, 0},      // under two pieces of 512 blocks
        {1024, 1},      // two pieces: one worker beside the caller
        {3 * 512, 2},   // three pieces
        {64 * 512, 7},  // more pieces than threads: every worker
    };
    for (const fixture& c : cases) {
        rationed_starts starts{100};
        const auto fast = make_cbc(state, {fastest_path(), 8, starts.gate()});
        const bytes encrypted = random_bytes(c.blocks * block_length, c.blocks);
        const auto one_thread = make_cbc(state, {fastest_path(), 1});
        EXPECT_EQ(decrypt_in_pieces(*fast, iv, encrypted, {c.blocks}, false),
                  decrypt_in_pieces(*one_thread, iv, encrypted, {c.blocks}, false))
            << c.blocks << " blocks";
        EXPECT_EQ(starts.asked, c.asked) << c.blocks << " blocks";
    }
}

#if !defined(_WIN32)
// The real limit: as an unprivileged user at RLIMIT_NPROC 1 no helper thread starts, and
// decryption runs on the calling thread alone, with the same bytes.  (A POSIX limit, met
// through fork and setuid; Windows has no per-user process limit.)
TEST(threaded_decryption, runs_on_the_calling_thread_alone_at_the_process_limit) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to run as another user under that user's process limit";
    }
    const cipher_state state = random_state(81);
    const block iv = random_block(82);
    const std::size_t blocks = 4096 + 7;
    const bytes encrypted = random_bytes(blocks * block_length, 83);
    cipher_state reference_state = state;
    const bytes expected =
        decrypt_in_pieces(*make_reference_cbc(reference_state), iv, encrypted, {blocks}, false);
    // The test process has no other thread here, so the child may run ordinary code.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const rlimit one_process{1, 1};
        if (setgroups(0, nullptr) != 0 || setgid(testing::unprivileged_group) != 0 ||
            setuid(testing::unprivileged_user) != 0 || setrlimit(RLIMIT_NPROC, &one_process) != 0) {
            _exit(2);
        }
        // Counted against the threads the child has before: an emulator (qemu-user) keeps
        // threads of its own in the process.
        const auto tasks = [] {
            return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                 std::filesystem::directory_iterator());
        };
        const auto before = tasks();
        cipher_state child_state = state;
        const auto fast = make_cbc(child_state, {fastest_path(), 8});
        const bool same = decrypt_in_pieces(*fast, iv, encrypted, {blocks}, true) == expected;
        // The pool keeps the workers it started while `fast` lives: the child's threads.
        _exit(tasks() != before ? 3 : same ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1: other bytes; 2: the limit could not be set; 3: a thread started under the limit";
}
#endif

void expect_same_key_tables(const cipher_state& fast, const cipher_state& reference,
                            const std::string& what) {
    EXPECT_EQ(fast.sbox, reference.sbox) << what;
    EXPECT_EQ(fast.nibble_keyed, reference.nibble_keyed) << what;
    EXPECT_EQ(fast.byte_perm, reference.byte_perm) << what;
    EXPECT_EQ(fast.block_out, reference.block_out) << what;
}

TEST_P(path_test, key_setup_matches_reference_on_many_keys) {
    std::vector<key_bytes> keys;
    keys.push_back(key_bytes{});
    key_bytes high{};
    high.fill(0xFF);
    keys.push_back(high);
    for (std::uint64_t seed = 0; seed < 24; ++seed) {
        const bytes r = random_bytes(key_length, 600 + seed);
        key_bytes k{};
        std::copy(r.begin(), r.end(), k.begin());
        keys.push_back(k);
    }
    for (std::size_t n = 0; n < keys.size(); ++n) {
        // Both start from junk tables, which the schedule must not read.
        cipher_state fast = random_state(700 + n);
        cipher_state reference = random_state(800 + n);
        key_setup_on_path(fast, keys[n].data(), GetParam());
        key_setup_reference(reference, keys[n].data());
        expect_same_key_tables(fast, reference, "key " + std::to_string(n));
    }
}

TEST(key_setup_paths, key_setup_runs_the_fastest_path_to_the_reference_tables) {
    const bytes r = random_bytes(key_length, 901);
    cipher_state fast{};
    cipher_state reference{};
    key_setup(fast, r.data());
    key_setup_reference(reference, r.data());
    expect_same_key_tables(fast, reference, "key_setup");
}

}  // namespace
}  // namespace quorvan
