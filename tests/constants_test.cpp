/*
 * Checks the shape of the cipher's constant tables without pinning their values: each fixed row
 * holds 0 to 15 once, the rows differ from one another, and sbox_base is not one value repeated.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <set>

#include "cipher/constants.h"
#include "filecrypt/iv_state.h"

namespace quorvan {
namespace {

TEST(Constants, EveryNibbleFixedRowIsAPermutationOfSixteen) {
    for (const auto& row : nibble_fixed) {
        auto sorted = row;
        std::sort(sorted.begin(), sorted.end());
        std::array<std::uint8_t, 16> expected{};
        std::iota(expected.begin(), expected.end(), std::uint8_t{0});
        EXPECT_EQ(sorted, expected);
    }
}

TEST(Constants, TablesAreNotDegenerate) {
    // A table of one repeated value would make every mix zero.
    EXPECT_NE(std::adjacent_find(sbox_base.begin(), sbox_base.end(), std::not_equal_to<>()), sbox_base.end());
    EXPECT_NE(schedule_seed, default_iv);
    // The set drops equal rows, so its size falls short as soon as two rows match.
    const std::set<std::array<std::uint8_t, 16>> distinct_rows(nibble_fixed.begin(), nibble_fixed.end());
    EXPECT_EQ(distinct_rows.size(), nibble_fixed.size());
}

}  // namespace
}  // namespace quorvan
