// Sums of squares of a frame.
#include "analysis/sums.h"
#include "core/frame_store.h"
#include "support/pool_threads.h"
#include "support/store_fill.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

using namespace test_support;

namespace {

TEST(Sums, AddSquaresInSlotOrderUpToTheCount) {
    frame_store store;
    std::vector<double> sums(store.points(), -1.0);
    // A stale slot above the count, left by an earlier frame.
    set_values(store, 0, {0.1, 0.2, 0.3, 7.0});
    set_values(store, 0, {0.1, 0.2, 0.3});
    set_values(store, 5, {-3.0});
    set_values(store, 7, {9.0});
    set_raw_count(store, 7, -4);  // the entry is not current: the count is below 1
    sum_squares(store, sums.data());
    const double expected = ((0.0 + 0.1 * 0.1) + 0.2 * 0.2) + 0.3 * 0.3;
    EXPECT_EQ(sums[0], expected);
    EXPECT_EQ(sums[5], 9.0);
    EXPECT_EQ(sums[7], 0.0);
    EXPECT_FALSE(std::signbit(sums[7]));
    EXPECT_EQ(sums[store.points() - 1], 0.0);
}

// A grid that is not the default one: every point summed, none beyond.
TEST(Sums, FollowTheStoresGrid) {
    for (int threads : {1, 3}) {
        pool_threads pool(threads);
        frame_store store(grid_size{12, 8, 5});
        std::vector<double> sums(store.points() + 1, -1.0);
        for (std::size_t p = 0; p < store.points(); ++p) set_values(store, p, {static_cast<double>(p % 7)});
        sum_squares(store, sums.data());
        for (std::size_t p = 0; p < store.points(); ++p)
            ASSERT_EQ(sums[p], static_cast<double>((p % 7) * (p % 7))) << p;
        EXPECT_EQ(sums[store.points()], -1.0);
    }
}

TEST(Sums, SquaresAreCorrectlyRounded) {
    // The exact square of v = 1 + 2^-30 is 1 + 2^-29 + 2^-60, which rounds
    // to 1 + 2^-29; compare with long double arithmetic as a reference.
    frame_store store;
    std::vector<double> sums(store.points());
    const double samples[] = {1.0 + std::ldexp(1.0, -30), 0.1, 0.7071067811865476, 1e-160, 3.0000000000000004};
    for (int p = 0; p < 5; ++p) set_values(store, p, {samples[p]});
    sum_squares(store, sums.data());
    for (int p = 0; p < 5; ++p) {
        const long double exact = static_cast<long double>(samples[p]) * samples[p];
        EXPECT_EQ(sums[p], static_cast<double>(exact)) << samples[p];
    }
}

// Random counts (some negative, some above the slots in use) over slots
// full of stale values, infinities and NaNs among them: every sum is the
// one a point-by-point loop gives, bit for bit.
TEST(Sums, MatchPointByPointAdditionOnRandomStores) {
    std::mt19937_64 rng(8);
    const double odd_values[] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
                                 -0.0, 1e200, 5e-324};
    frame_store store;
    std::vector<double> sums(store.points());
    for (int round = 0; round < 3; ++round) {
        for (std::size_t p = 0; p < store.points(); ++p) {
            std::vector<double> values(MAX_ENTRIES);
            for (double& v : values)
                v = rng() % 16 == 0 ? odd_values[rng() % 5] : std::ldexp(static_cast<double>(rng() >> 11), -53);
            set_values(store, p, values);
            set_raw_count(store, p, static_cast<std::int32_t>(rng() % (MAX_ENTRIES + 3)) - 2);
        }
        sum_squares(store, sums.data());
        for (std::size_t p = 0; p < store.points(); ++p) {
            double expected = 0.0;
            const std::int32_t count = store.count(p);
            for (int slot = 1; slot <= std::min(count, MAX_ENTRIES); ++slot) {
                const double v = store.value(p, slot);
                expected += v * v;
            }
            const double got = sums[p];
            ASSERT_TRUE(std::memcmp(&got, &expected, sizeof got) == 0 || (std::isnan(got) && std::isnan(expected)))
                << "round " << round << ", point " << p << ": " << got << " against " << expected;
        }
    }
}

// A slab's sums are those of its points in the whole frame, on one thread
// and on several.
TEST(Sums, ASlabSumsItsOwnPoints) {
    const grid_size grid{9, 8, 8};  // 576 points: slabs of 192
    frame_store whole(grid);
    whole.clear();
    std::mt19937 rng(5);
    for (std::size_t p = 0; p < grid.points(); ++p) {
        std::vector<double> values(rng() % 5);
        for (double& v : values) v = std::ldexp(static_cast<double>(rng()), -32) - 0.5;
        set_values(whole, p, values);
    }
    std::vector<double> all(grid.points());
    sum_squares(whole, all.data());
    frame_store slab(grid, MAX_ENTRIES, 192);
    for (int threads : {1, 4}) {
        const pool_threads scoped(threads);
        for (std::size_t first : {std::size_t{384}, std::size_t{0}, std::size_t{192}}) {
            copy_slab(whole, slab, first, 192);
            std::vector<double> sums(192, -1.0);
            sum_squares(slab, sums.data());
            EXPECT_EQ(0, std::memcmp(sums.data(), all.data() + first, 192 * sizeof(double))) << first;
        }
    }
}

}  // namespace
