// Grain statistics of fixture frames built directly in the frame store.
#include "analysis/grain_stats.h"
#include "output/stats_csv.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/pool_threads.h"
#include "support/shared_frame.h"

namespace {

using test_support::entry;  // id, value

using namespace test_support::shared_frame;

frame_grain_stats frame_stats(double boundary_below, grain_volume_table& table) {
    return compute_frame_stats(store(), sums(), boundary_below, table);
}

TEST(stats_row, sphere_radius_is_the_correctly_rounded_value) {
    const struct {
        double volume;
        const char* radius;
    } cases[] = {
        {0.5, "0.49237251092134826"},   {1.5, "0.7101240423074943"},   {2, "0.781592641796772"},
        {3, "0.8947002289396495"},      {7, "1.1866877982896216"},     {27, "1.8610514726982001"},
        {100, "2.879411911484861"},     {1000, "6.203504908994"},      {4096, "9.9256078543904"},
        {12345, "14.337304036922717"},  {99999, "28.794023134131624"}, {200000, "36.2783167859781"},
        {262143, "39.702380933245216"},
    };
    for (const auto& c : cases) {
        char text[64];
        *std::to_chars(text, text + sizeof text - 1, sphere_radius(c.volume)).ptr = '\0';
        EXPECT_STREQ(text, c.radius) << "volume " << c.volume;
    }
}

TEST(grain_rule, largest_value_wins_and_ties_go_to_the_lower_slot) {
    const struct {
        std::vector<entry> entries;
        std::int32_t grain;
    } cases[] = {
        {{{11, 0.2}}, 11},
        {{{11, 0.2}, {12, 0.7}, {13, 0.1}}, 12},
        {{{11, 0.5}, {12, 0.5}, {13, 0.2}}, 11},
        {{{11, 0.2}, {12, 0.7}, {13, 0.7}}, 12},
        {{{11, -0.5}, {12, -0.25}}, 12},
        {{{11, 0.0}, {12, -0.0}}, 11},
        {{{1, 0.1},
          {2, 0.1},
          {3, 0.1},
          {4, 0.1},
          {5, 0.1},
          {6, 0.1},
          {7, 0.1},
          {8, 0.1},
          {9, 0.1},
          {10, 0.1},
          {11, 0.1},
          {12, 0.1},
          {13, 0.1},
          {14, 0.2}},
         14},
    };
    grain_volume_table table;
    for (const auto& c : cases) {
        fill_frame(0.0, c.entries, 1.0);
        const frame_grain_stats stats = frame_stats(0.9, table);
        ASSERT_EQ(stats.grains, 1u);
        EXPECT_EQ(table.grain_id(0), c.grain);
        EXPECT_EQ(stats.max_volume, static_cast<std::uint32_t>(GRID_POINTS));
    }

    // Slots above the count keep an earlier frame's entries: never read them.
    fill_frame(0.0, {{11, 0.2}, {12, 0.9}}, 1.0);
    for (int p = 0; p < GRID_POINTS; ++p) set_count(p, 1);
    frame_stats(0.9, table);
    EXPECT_EQ(table.grain_id(0), 11);
}

// Straightforward reference: grain volumes in an ordered map.
std::map<std::int32_t, std::uint32_t> reference_volumes() {
    std::map<std::int32_t, std::uint32_t> volumes;
    for (int p = 0; p < GRID_POINTS; ++p) {
        const int count = store().count(p);
        if (count <= 0) continue;
        int best = 1;
        for (int s = 2; s <= count; ++s)
            if (store().value(p, s) > store().value(p, best)) best = s;
        ++volumes[store().id(p, best)];
    }
    return volumes;
}

// Random frame: counts 0..MAX_ENTRIES, values on a coarse grid so ties are
// common, ids from a pool of `pool_size` drawn over the whole 32-bit range
// together with the extremes.
void random_frame(std::mt19937& rng, std::size_t pool_size) {
    std::vector<std::int32_t> pool = {INT32_MIN, INT32_MIN + 1, INT32_MAX, INT32_MAX - 1, -1, 0, 1};
    std::uniform_int_distribution<std::int32_t> any_id(INT32_MIN, INT32_MAX);
    while (pool.size() < pool_size) pool.push_back(any_id(rng));
    std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
    std::uniform_int_distribution<int> count(-1, MAX_ENTRIES);
    std::uniform_int_distribution<int> level(0, 7);
    for (int p = 0; p < GRID_POINTS; ++p) {
        std::vector<entry> entries(static_cast<std::size_t>(std::max(count(rng), 0)));
        for (entry& e : entries) e = {pool[pick(rng)], level(rng) / 8.0};
        set_point(p, entries);
        sums()[p] = 1.0;
    }
}

void expect_matches_reference(const grain_volume_table& table, const frame_grain_stats& stats) {
    const std::map<std::int32_t, std::uint32_t> expected = reference_volumes();
    std::uint32_t expected_max = 0;
    std::uint32_t expected_points = 0;
    for (const auto& [id, volume] : expected) {
        expected_max = std::max(expected_max, volume);
        expected_points += volume;
    }
    EXPECT_EQ(stats.grains, expected.size());
    EXPECT_EQ(stats.max_volume, expected_max);
    EXPECT_EQ(stats.grain_points, expected_points);
    ASSERT_EQ(table.grain_count(), expected.size());
    std::map<std::int32_t, std::uint32_t> seen;
    for (std::size_t n = 0; n < table.grain_count(); ++n) seen.emplace(table.grain_id(n), table.grain_volume(n));
    EXPECT_TRUE(seen == expected);
}

TEST(grain_table, many_grains_with_extreme_ids_match_an_ordered_map) {
    std::mt19937 rng(20240601);
    grain_volume_table table;
    // From a few grains to more distinct ids than points, on one table.
    for (std::size_t pool : {std::size_t{9}, std::size_t{5000}, std::size_t{400000}, std::size_t{300}}) {
        random_frame(rng, pool);
        const frame_grain_stats stats = frame_stats(0.9, table);
        expect_matches_reference(table, stats);
    }
}

TEST(grain_table, storage_is_kept_from_frame_to_frame) {
    std::mt19937 rng(7);
    grain_volume_table table;
    random_frame(rng, 400000);
    frame_stats(0.9, table);
    const std::size_t grown = table.capacity();
    EXPECT_GE(grown, 2 * table.grain_count());
    random_frame(rng, 400000);
    const frame_grain_stats stats = frame_stats(0.9, table);
    EXPECT_EQ(table.capacity(), grown);
    expect_matches_reference(table, stats);
}

// The rows and the grain listing of a frame do not depend on the thread
// count: sums of squares spread over many magnitudes make any regrouping of
// the floating-point sum show in the last digits.
TEST(grain_threads, rows_and_listing_are_the_same_for_any_thread_count) {
    std::mt19937 rng(99);
    std::uniform_real_distribution<double> exponent(-30.0, 30.0);
    grain_volume_table table;
    for (std::size_t pool : {std::size_t{600}, std::size_t{400000}}) {
        random_frame(rng, pool);
        for (int p = 0; p < GRID_POINTS; ++p) sums()[p] = std::exp2(exponent(rng)) * (p % 7 + 1);
        store().frame_time = 12.5;

        std::string first_row;
        std::vector<std::pair<std::int32_t, std::uint32_t>> first_listing;
        for (int threads : {1, 3, 8}) {
            test_support::pool_threads pool_threads(threads);
            const frame_grain_stats stats = frame_stats(0.9, table);
            char row[STATS_ROW_MAX];
            const std::string text(row, format_stats_row(row, 1, store().frame_time, stats));
            std::vector<std::pair<std::int32_t, std::uint32_t>> listing;
            for (std::size_t n = 0; n < table.grain_count(); ++n)
                listing.emplace_back(table.grain_id(n), table.grain_volume(n));
            if (threads == 1) {
                expect_matches_reference(table, stats);
                first_row = text;
                first_listing = listing;
                continue;
            }
            EXPECT_EQ(text, first_row) << threads << " threads, pool " << pool;
            EXPECT_TRUE(listing == first_listing) << threads << " threads, pool " << pool;
        }
    }
}

// Shard by shard, grains are listed in the order of their first point.
TEST(grain_table, listing_keeps_the_order_of_first_points_within_a_shard) {
    grain_volume_table table;
    std::vector<std::int32_t> order;
    for (std::int32_t id = 1000; id > -1000; id -= 7) order.push_back(id * 65537);
    for (std::int32_t id : order) table.add_points(id, 2);
    for (std::int32_t id : order) table.add_point(id);
    ASSERT_EQ(table.grain_count(), order.size());
    // Position of each id in the input order must rise within a run of the
    // listing that stays in one shard; a fresh table fed the reverse order
    // lists every shard in reverse.
    std::map<std::int32_t, std::size_t> position;
    for (std::size_t n = 0; n < order.size(); ++n) position[order[n]] = n;
    grain_volume_table reversed;
    for (auto id = order.rbegin(); id != order.rend(); ++id) reversed.add_point(*id);
    std::size_t rises = 0, reversed_rises = 0;
    for (std::size_t n = 0; n + 1 < table.grain_count(); ++n) {
        EXPECT_EQ(table.grain_volume(n), 3u);
        if (position[table.grain_id(n)] < position[table.grain_id(n + 1)]) ++rises;
        if (position[reversed.grain_id(n)] < position[reversed.grain_id(n + 1)]) ++reversed_rises;
    }
    // Shard changes are the only places the order may break: at most 63.
    EXPECT_GE(rises, order.size() - GRAIN_SHARDS);
    EXPECT_LE(reversed_rises, static_cast<std::size_t>(GRAIN_SHARDS));
}

}  // namespace
