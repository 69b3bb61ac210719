// Properties of the round functions and Feistel transforms, checked against values that
// are derived independently of the transform code: the round functions called on their
// own, hand-computed mixes, and algebraic identities of the structure.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>

#include "cipher/cipher_state.h"
#include "cipher/constants.h"
#include "cipher_test_support.h"
#include "test_support.h"

namespace quorvan {
namespace {

using testing::position_rows;
using testing::random_block;
using testing::random_tables;

using transform_fn = void (*)(cipher_state&, const std::uint8_t*, int);
using round_fn = void (*)(cipher_state&, const std::uint8_t*);

half_block left_of(const block& b) {
    half_block h{};
    std::copy_n(b.begin(), half_size, h.begin());
    return h;
}

half_block right_of(const block& b) {
    half_block h{};
    std::copy_n(b.begin() + half_size, half_size, h.begin());
    return h;
}

block join(const half_block& first, const half_block& second) {
    block b{};
    std::copy(first.begin(), first.end(), b.begin());
    std::copy(second.begin(), second.end(), b.begin() + half_size);
    return b;
}

half_block xor_halves(const half_block& a, const half_block& b) {
    half_block out{};
    for (int j = 0; j < half_size; ++j) {
        out[j] = static_cast<std::uint8_t>(a[j] ^ b[j]);
    }
    return out;
}

// F(half) under the tables of `state`, computed on a copy so that `state` itself is not
// disturbed.
half_block round_of(const cipher_state& state, round_fn round, const half_block& half) {
    auto probe = std::make_unique<cipher_state>(state);
    round(*probe, half.data());
    return probe->round_out;
}

struct transform_case {
    const char* name;
    transform_fn transform;
    round_fn round;
    bool exchanges_output;  // feistel_keyed writes right then left
};

const transform_case transforms[] = {
    {"feistel_fixed", feistel_fixed, round_fixed, false},
    {"feistel_keyed", feistel_keyed, round_keyed, true},
};

TEST(FeistelKeyed, UndoesItselfForEveryStageCount) {
    for (const position_rows rows : {position_rows::permutations, position_rows::any_entries}) {
        for (std::uint64_t seed = 1; seed <= 3; ++seed) {
            auto state = random_tables(seed, rows);
            for (int n = 1; n <= max_stages; ++n) {
                for (std::uint64_t b = 0; b < 4; ++b) {
                    const block input = random_block(seed * 1000 + static_cast<std::uint64_t>(n) * 10 + b);
                    feistel_keyed(*state, input.data(), n);
                    const block once = state->block_out;
                    feistel_keyed(*state, once.data(), n);
                    EXPECT_EQ(state->block_out, input)
                        << "stage count " << n << ", seed " << seed << ", permutation rows "
                        << (rows == position_rows::permutations);
                }
            }
        }
    }
}

TEST(Feistel, OneStageRunsNoRound) {
    const block input = random_block(11);
    half_block sentinel{};
    sentinel.fill(0xA5);
    for (const auto& t : transforms) {
        auto state = random_tables(12);
        state->round_out = sentinel;
        t.transform(*state, input.data(), 1);
        const block expected = t.exchanges_output ? join(right_of(input), left_of(input)) : input;
        EXPECT_EQ(state->block_out, expected) << t.name;
        EXPECT_EQ(state->round_out, sentinel) << t.name << " must not run a round";
    }
}

TEST(Feistel, TwoStagesRunOneRoundOfTheRightHalf) {
    for (const auto& t : transforms) {
        auto state = random_tables(21);
        const block input = random_block(22);
        const half_block l = left_of(input);
        const half_block r = right_of(input);
        const half_block mixed = xor_halves(l, round_of(*state, t.round, r));
        t.transform(*state, input.data(), 2);
        const block expected = t.exchanges_output ? join(mixed, r) : join(r, mixed);
        EXPECT_EQ(state->block_out, expected) << t.name;
    }
}

// Longer chains against rounds applied one by one: each round must take the right half of
// the stage before it and XOR into the left half of the stage before it.
TEST(Feistel, EveryRoundFeedsTheNextStage) {
    for (const auto& t : transforms) {
        for (const int n : {3, data_stage_count, max_stages}) {
            auto state = random_tables(31 + static_cast<std::uint64_t>(n));
            const block input = random_block(32 + static_cast<std::uint64_t>(n));
            half_block l = left_of(input);
            half_block r = right_of(input);
            for (int round = 1; round < n; ++round) {
                const half_block next_right = xor_halves(l, round_of(*state, t.round, r));
                l = r;
                r = next_right;
            }
            t.transform(*state, input.data(), n);
            const block expected = t.exchanges_output ? join(r, l) : join(l, r);
            EXPECT_EQ(state->block_out, expected) << t.name << ", stage count " << n;
        }
    }
}

TEST(Feistel, OutputAreaAsInputMatchesACopyAndOtherInputsStayUnchanged) {
    for (const auto& t : transforms) {
        for (const int n : {1, 2, data_stage_count, 4, max_stages}) {
            auto state = random_tables(41 + static_cast<std::uint64_t>(n));
            state->block_out = random_block(42 + static_cast<std::uint64_t>(n));
            const block original = state->block_out;

            auto twin = std::make_unique<cipher_state>(*state);
            block copy = original;
            t.transform(*twin, copy.data(), n);
            EXPECT_EQ(copy, original) << t.name << ": a separate input must stay unchanged";

            t.transform(*state, state->block_out.data(), n);
            EXPECT_EQ(state->block_out, twin->block_out) << t.name << ", stage count " << n;
        }
    }
}

TEST(Feistel, AllZeroStateOnlyExchangesTheHalves) {
    const block input = random_block(51);
    const block exchanged = join(right_of(input), left_of(input));
    for (const auto& t : transforms) {
        for (int n = 1; n <= max_stages; ++n) {
            auto state = std::make_unique<cipher_state>();
            t.transform(*state, input.data(), n);
            const bool odd_rounds = (n - 1) % 2 == 1;
            // feistel_keyed exchanges once more on output, so it returns the input exactly
            // when the rounds exchanged the halves an odd number of times.
            const bool unchanged = t.exchanges_output ? odd_rounds : !odd_rounds;
            EXPECT_EQ(state->block_out, unchanged ? input : exchanged) << t.name << ", stage count " << n;
        }
    }
}

TEST(RoundFunctions, ZeroStateYieldsZeros) {
    const block half_source = random_block(61);
    for (const auto& t : transforms) {
        auto state = std::make_unique<cipher_state>();
        t.round(*state, half_source.data());
        EXPECT_EQ(state->round_out, half_block{}) << t.name;
    }
}

// With sixteen equal operands x both mixes vanish: A = 2x XOR 2x and
// B = (255 + 0) XOR (255 + 0).  Only round_keyed's byte_perm terms remain.
TEST(RoundFunctions, ConstantSboxZeroesBothMixes) {
    for (const int value : {0x00, 0x5C, 0x80, 0xFF}) {
        auto state = random_tables(70 + static_cast<std::uint64_t>(value));
        state->sbox.fill(static_cast<std::uint8_t>(value));
        const block half_source = random_block(71 + static_cast<std::uint64_t>(value));

        round_fixed(*state, half_source.data());
        EXPECT_EQ(state->round_out, half_block{}) << "sbox value " << value;

        round_keyed(*state, half_source.data());
        for (int i = 0; i < half_size; ++i) {
            EXPECT_EQ(state->round_out[i],
                      static_cast<std::uint8_t>(state->byte_perm[0] + state->byte_perm[i]))
                << "sbox value " << value << ", output byte " << i;
        }
    }
}

// round_keyed with nibble_keyed equal to nibble_fixed has the mix sum t of round_fixed
// and adds byte_perm[t] + byte_perm[i]; with the identity permutation that is 2t + i.
TEST(RoundKeyed, AddsBytePermOfTheMixSumAndOfThePosition) {
    for (const bool identity : {true, false}) {
        auto state = random_tables(81);
        state->nibble_keyed = nibble_fixed;
        if (identity) {
            std::iota(state->byte_perm.begin(), state->byte_perm.end(), std::uint8_t{0});
        }
        const block half_source = random_block(82);
        const half_block t = round_of(*state, round_fixed, left_of(half_source));
        round_keyed(*state, half_source.data());
        for (int i = 0; i < half_size; ++i) {
            const auto expected =
                identity ? static_cast<std::uint8_t>(2 * t[i] + i)
                         : static_cast<std::uint8_t>(t[i] + state->byte_perm[t[i]] + state->byte_perm[i]);
            EXPECT_EQ(state->round_out[i], expected) << "output byte " << i << ", identity " << identity;
        }
    }
}

// Operands chosen by hand; A and B below were worked out on paper.  Output 0 reads the
// operands in row order, output 5 reversed, so a transposed position table, a skipped
// sbox lookup or any other grouping of the mixes gives other bytes.
TEST(RoundKeyed, MixGroupingMatchesHandComputedBytes) {
    const std::array<std::uint8_t, 16> s = {0x0F, 0x30, 0x81, 0x42, 0x99, 0x77, 0x5A, 0xC3,
                                            0x12, 0xE4, 0xB6, 0x6D, 0x2B, 0x9E, 0xF0, 0x07};
    auto state = std::make_unique<cipher_state>();
    half_block half{};
    for (int k = 0; k < 16; ++k) {
        half[k] = static_cast<std::uint8_t>(0x40 + (k * 7 + 3) % 16);  // not the identity
        state->sbox[half[k]] = s[k];                                   // sbox[half[k]] = s_k
        for (auto& row : state->nibble_keyed) {
            row[k] = static_cast<std::uint8_t>(k);
        }
        state->nibble_keyed[5][k] = static_cast<std::uint8_t>(15 - k);
    }
    // byte_perm stays zero, so round_out is the mix sum t itself.
    round_keyed(*state, half.data());

    // In row order: s0|s1 = 3F, s2|s3 = C3, sum 02; s4+s5 = 10, s6^s7 = 99, sum A9;
    // A = 02^A9 = AB.  ~s8^s9 = 09, s10&~s11 = 92, sum 9B; s12^~s13 = 4A, s14^s15 = F7,
    // sum 41; B = 9B^41 = DA.  t = AB+DA = 85.
    EXPECT_EQ(state->round_out[0], 0x85);
    // Reversed: F7 + BF = B6; 23 + F6 = 19; A = AF.  66 + 66 = CC; 3C + 3F = 7B; B = B7.
    // t = AF + B7 = 66.
    EXPECT_EQ(state->round_out[5], 0x66);
    for (int i = 0; i < half_size; ++i) {
        if (i != 5) {
            EXPECT_EQ(state->round_out[i], 0x85) << "output byte " << i;
        }
    }
}

TEST(RoundKeyed, OnePositionRowFeedsOnlyItsOutputByte) {
    const block half_source = random_block(91);
    for (int row = 0; row < 16; ++row) {
        auto state = random_tables(92 + static_cast<std::uint64_t>(row));
        const half_block before = round_of(*state, round_keyed, left_of(half_source));
        auto& changed = state->nibble_keyed[row];
        std::rotate(changed.begin(), changed.begin() + 1, changed.end());
        round_keyed(*state, half_source.data());
        for (int i = 0; i < half_size; ++i) {
            if (i != row) {
                EXPECT_EQ(state->round_out[i], before[i]) << "row " << row << " changed, output byte " << i;
            }
        }
    }
}

// Key setup runs round_fixed while nibble_keyed and byte_perm are half filled, so the
// fixed round must not depend on them.
TEST(RoundFixed, IgnoresTheKeyedTables) {
    const block half_source = random_block(101);
    auto state = random_tables(102);
    const half_block before = round_of(*state, round_fixed, left_of(half_source));
    auto other = random_tables(103);
    state->nibble_keyed = other->nibble_keyed;
    state->byte_perm = other->byte_perm;
    round_fixed(*state, half_source.data());
    EXPECT_EQ(state->round_out, before);
}

}  // namespace
}  // namespace quorvan
