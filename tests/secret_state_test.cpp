// A key's state and the CBC's copy of its tables are gone from the process once their
// owner goes: read back from the process's own memory as a debugger would, the key's
// sbox is there while they live and nowhere after.
#include <gtest/gtest.h>

#include <memory>

#include "cipher/cbc.h"
#include "cipher/cipher_state.h"
#include "cipher/key_setup.h"
#include "memory_scan.h"
#include "test_support.h"

namespace quorvan {
namespace {

using testing::masked_pattern;
using testing::search_memory;

key_bytes test_key(std::uint64_t seed) {
    const testing::bytes b = testing::random_bytes(key_length, seed);
    key_bytes key{};
    std::copy(b.begin(), b.end(), key.begin());
    return key;
}

// A key's state leaves nothing of the key behind: once it goes, its sbox is nowhere in
// the process, though the scan saw it while the state lived.
TEST(SecretCipherState, IsGoneFromMemoryWhenItGoes) {
    if (const auto why = testing::memory_unscannable()) {
        GTEST_SKIP() << *why;
    }
    auto state = std::make_unique<secret_cipher_state>();
    const key_bytes key = test_key(5);
    key_setup(**state, key.data());
    const testing::bytes data = testing::random_bytes(block_length, 6);
    feistel_keyed(**state, data.data(), max_stages);
    const masked_pattern sbox((*state)->sbox);
    const masked_pattern last_stage((*state)->right[max_stages - 1]);

    const auto before = search_memory(0, {&sbox, &last_stage});
    ASSERT_TRUE(before.readable) << before.why;
    ASSERT_FALSE(before.found[0].empty()) << "the scan must see the state's sbox";
    ASSERT_FALSE(before.found[1].empty()) << "the scan must see the state's stage rows";
    state.reset();
    const auto after = search_memory(0, {&sbox, &last_stage});
    EXPECT_TRUE(after.found[0].empty()) << "the sbox outlived its state";
    EXPECT_TRUE(after.found[1].empty()) << "a stage row outlived its state";
}

// The CBC's copy of the key tables goes with the CBC: after it has encrypted and
// decrypted on every thread it starts, nothing of its sbox is left in the process.
TEST(SecretCipherState, TheCbcCopyOfTheTablesGoesWithTheCbc) {
    if (const auto why = testing::memory_unscannable()) {
        GTEST_SKIP() << *why;
    }
    for (const cipher_path path : compiled_paths()) {
        if (!path_runs_here(path)) {
            continue;
        }
        std::unique_ptr<cbc_transform> cbc;
        std::unique_ptr<masked_pattern> sbox;
        {
            const secret_cipher_state state;
            const key_bytes key = test_key(7);
            key_setup(*state, key.data());
            sbox = std::make_unique<masked_pattern>(state->sbox);
            cbc = make_cbc(*state, {path, 4});
        }
        // Enough blocks that decryption is spread over the threads.
        testing::bytes data = testing::random_bytes(64 * 1024 * block_length, 8);
        block chain{};
        cbc->encrypt(chain, data.data(), data.data(), data.size() / block_length);
        chain = block{};
        cbc->decrypt(chain, data.data(), data.data(), data.size() / block_length);

        const auto held = search_memory(0, {sbox.get()});
        ASSERT_TRUE(held.readable) << held.why;
        ASSERT_FALSE(held.found[0].empty()) << path_name(path) << ": the scan must see the CBC's tables";
        cbc.reset();
        const auto gone = search_memory(0, {sbox.get()});
        EXPECT_TRUE(gone.found[0].empty())
            << path_name(path) << ": the CBC's sbox outlived it, " << gone.found[0].size() << " copies";
    }
}

}  // namespace
}  // namespace quorvan
