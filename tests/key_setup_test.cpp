// The key schedule, checked against a rebuild that uses only feistel_fixed and the fixed
// constants, and against the properties the file format relies on: the tables depend on
// the twenty key bytes alone, every one of them counts, and both permutations come out
// complete.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <new>
#include <numeric>
#include <string>
#include <vector>

#include "cipher/cipher_state.h"
#include "cipher/constants.h"
#include "cipher/key_setup.h"
#include "test_support.h"

namespace quorvan {
namespace {

using table = std::array<std::uint8_t, 256>;
using position_table = std::array<std::array<std::uint8_t, 16>, 16>;

key_bytes key_from(const testing::bytes& bytes) {
    key_bytes key{};
    std::copy_n(bytes.begin(), key_length, key.begin());
    return key;
}

key_bytes key_from_text(const std::string& text) {
    return key_from(testing::bytes(text.begin(), text.end()));
}

// sbox_base XOR the key (when given) XOR every listed pass output, each spread over the
// positions n with n mod 32 = j.  The schedule's sbox at any point is such a sum, so the
// rebuild states it directly instead of folding step by step.
table spread_sbox(const key_bytes* key, const std::vector<block>& passes) {
    table sbox = sbox_base;
    for (int n = 0; n < 256; ++n) {
        if (key != nullptr) {
            sbox[n] ^= (*key)[n % key_length];
        }
        for (const block& pass : passes) {
            sbox[n] ^= pass[n % block_length];
        }
    }
    return sbox;
}

// The permutation fill by rejection, drawing with feistel_fixed(block_out, 4) directly.
// Counts the draws so that a test can tell the rejection path was taken.
int rebuild_fill(cipher_state& state, std::uint8_t* target, int positions) {
    int draws = 0;
    const auto draw = [&] {
        feistel_fixed(state, state.block_out.data(), 4);
        ++draws;
    };
    std::vector<std::uint8_t> accepted;
    while (static_cast<int>(accepted.size()) < positions) {
        draw();
        const auto candidate = static_cast<std::uint8_t>(state.block_out[7] % positions);
        if (std::find(accepted.begin(), accepted.end(), candidate) != accepted.end()) {
            draw();  // the block this leaves is never a candidate
            continue;
        }
        accepted.push_back(candidate);
    }
    std::copy(accepted.begin(), accepted.end(), target);
    return draws;
}

struct rebuilt_schedule {
    std::vector<block> passes;  // the eight mixing-pass outputs, in order
    position_table nibble_keyed{};
    table byte_perm{};
    table sbox{};
};

rebuilt_schedule rebuild_key_setup(const key_bytes& key) {
    rebuilt_schedule out;
    auto state = std::make_unique<cipher_state>();
    block schedule_block = schedule_seed;
    const auto run_pass = [&](const key_bytes* key_in_sbox) {
        state->sbox = spread_sbox(key_in_sbox, out.passes);
        feistel_fixed(*state, schedule_block.data(), 32);
        schedule_block = state->block_out;
        out.passes.push_back(schedule_block);
    };
    for (int p = 0; p < 4; ++p) {
        run_pass(&key);
    }
    // The generator runs on from the fourth pass's output, under the sbox that pass left.
    state->sbox = spread_sbox(&key, out.passes);
    for (auto& row : out.nibble_keyed) {
        rebuild_fill(*state, row.data(), 16);
    }
    rebuild_fill(*state, out.byte_perm.data(), 256);
    // Key out: the last four passes run without the key in sbox.
    for (int p = 0; p < 4; ++p) {
        run_pass(nullptr);
    }
    out.sbox = spread_sbox(nullptr, out.passes);
    return out;
}

bool is_permutation_of_first(const std::uint8_t* entries, int size) {
    std::vector<std::uint8_t> sorted(entries, entries + size);
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < size; ++i) {
        if (sorted[i] != i) {
            return false;
        }
    }
    return true;
}

void scramble(cipher_state& state, std::uint64_t seed) {
    const auto noise = testing::random_bytes(sizeof(cipher_state), seed);
    auto* raw = reinterpret_cast<std::uint8_t*>(&state);
    std::copy(noise.begin(), noise.end(), raw);
}

std::unique_ptr<cipher_state> set_up(const key_bytes& key) {
    auto state = std::make_unique<cipher_state>();
    key_setup(*state, key.data());
    return state;
}

key_bytes zero_key() {
    return key_bytes{};
}

key_bytes high_key() {
    key_bytes key{};
    for (std::size_t i = 0; i < key_length; ++i) {
        key[i] = static_cast<std::uint8_t>(0xFF - 5 * i);  // 0xFF down to 0xA1
    }
    return key;
}

// A three-character word as key entry lays it out: zero byte 3, preset bytes behind it.
key_bytes short_typed_key() {
    key_bytes key = key_from_text("qhzkwmrvxtfjbnpsgdly");
    key[0] = 'a';
    key[1] = 'b';
    key[2] = 'c';
    key[3] = 0;
    return key;
}

TEST(KeySetup, MatchesTheScheduleRebuiltFromTheTransform) {
    const key_bytes keys[] = {
        zero_key(),
        high_key(),
        short_typed_key(),
        key_from_text("qhzkwmrvxtfjbnpsgdly"),
        key_from(testing::random_bytes(key_length, 1)),
        key_from(testing::random_bytes(key_length, 2)),
    };
    for (const key_bytes& key : keys) {
        const rebuilt_schedule expected = rebuild_key_setup(key);
        const auto state = set_up(key);
        const std::string shown = "key starting " + std::to_string(key[0]) + "," + std::to_string(key[1]);
        EXPECT_EQ(state->sbox, expected.sbox) << shown;
        EXPECT_EQ(state->nibble_keyed, expected.nibble_keyed) << shown;
        EXPECT_EQ(state->byte_perm, expected.byte_perm) << shown;
        EXPECT_EQ(state->block_out, expected.passes.back()) << shown << ": block_out is the eighth pass";
    }
}

TEST(KeySetup, SameKeyGivesSameTablesWhateverTheStateHeld) {
    const key_bytes key = key_from_text("Correct-Horse-Staple");
    const auto fresh = set_up(key);

    auto after_other_key = set_up(high_key());
    key_setup(*after_other_key, key.data());

    auto after_noise = std::make_unique<cipher_state>();
    scramble(*after_noise, 7);
    key_setup(*after_noise, key.data());

    for (const cipher_state* state : {after_other_key.get(), after_noise.get()}) {
        EXPECT_EQ(state->sbox, fresh->sbox);
        EXPECT_EQ(state->nibble_keyed, fresh->nibble_keyed);
        EXPECT_EQ(state->byte_perm, fresh->byte_perm);
        EXPECT_EQ(state->block_out, fresh->block_out);
    }
}

TEST(KeySetup, BothPermutationTablesAreCompleteForEveryKey) {
    std::vector<key_bytes> keys = {zero_key(), high_key()};
    key_bytes all_ones{};
    all_ones.fill(0xFF);
    keys.push_back(all_ones);
    for (std::uint64_t seed = 100; seed < 164; ++seed) {
        keys.push_back(key_from(testing::random_bytes(key_length, seed)));
    }
    auto state = std::make_unique<cipher_state>();
    for (std::size_t k = 0; k < keys.size(); ++k) {
        key_setup(*state, keys[k].data());
        for (int row = 0; row < 16; ++row) {
            EXPECT_TRUE(is_permutation_of_first(state->nibble_keyed[row].data(), 16))
                << "key " << k << ", row " << row;
        }
        EXPECT_TRUE(is_permutation_of_first(state->byte_perm.data(), 256)) << "key " << k;
    }
}

struct key_change {
    const char* what;
    int position;
    std::uint8_t flipped_bits;
    bool changes_tables;
};

// Bytes behind a zero byte count like any other, the top bit of a byte counts, and the
// schedule reads exactly twenty bytes.
TEST(KeySetup, EveryKeyByteCountsAndNothingBeyondTheTwentieth) {
    // A key buffer with room behind the key; byte 3 is zero as after a three-character word.
    std::array<std::uint8_t, 32> base{};
    const auto noise = testing::random_bytes(base.size(), 200);
    std::copy(noise.begin(), noise.end(), base.begin());
    base[3] = 0;
    const key_change changes[] = {
        {"byte 10, behind the zero byte", 10, 0x01, true},
        {"byte 19", 19, 0x01, true},
        {"byte 0", 0, 0x01, true},
        {"the top bit of byte 5", 5, 0x80, true},
        {"byte 3, the zero byte, to 0xFF", 3, 0xFF, true},
        {"byte 20, the terminator", 20, 0x41, false},
        {"byte 27, past the key", 27, 0x99, false},
    };
    const auto reference = std::make_unique<cipher_state>();
    key_setup(*reference, base.data());
    for (const auto& change : changes) {
        auto changed_key = base;
        changed_key[change.position] ^= change.flipped_bits;
        auto state = std::make_unique<cipher_state>();
        key_setup(*state, changed_key.data());
        if (change.changes_tables) {
            EXPECT_NE(state->sbox, reference->sbox) << change.what;
            EXPECT_NE(state->nibble_keyed, reference->nibble_keyed) << change.what;
            EXPECT_NE(state->byte_perm, reference->byte_perm) << change.what;
        } else {
            EXPECT_EQ(state->sbox, reference->sbox) << change.what;
            EXPECT_EQ(state->nibble_keyed, reference->nibble_keyed) << change.what;
            EXPECT_EQ(state->byte_perm, reference->byte_perm) << change.what;
        }
    }
}

// The exposed fill against the rebuild, from one generator state: the permutation and the
// final generator block (which fixes how many draws ran) must agree.
TEST(FillPermutation, TakesByteSevenAndDrawsOnceMoreOnEachRejection) {
    for (const int positions : {16, 256}) {
        auto state = std::make_unique<cipher_state>();
        scramble(*state, 300 + static_cast<std::uint64_t>(positions));
        auto twin = std::make_unique<cipher_state>(*state);

        std::vector<std::uint8_t> expected(positions);
        const int draws = rebuild_fill(*twin, expected.data(), positions);
        ASSERT_GT(draws, positions) << "the fixture must exercise rejections";

        std::vector<std::uint8_t> target(positions, 0xEE);
        fill_permutation(*state, target.data(), positions);
        EXPECT_EQ(target, expected) << positions << " positions";
        EXPECT_EQ(state->block_out, twin->block_out) << positions << " positions: other number of draws";
        EXPECT_TRUE(is_permutation_of_first(target.data(), positions));
    }
}

}  // namespace
}  // namespace quorvan
