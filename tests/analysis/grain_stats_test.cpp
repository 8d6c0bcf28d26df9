// Grain statistics of fixture frames built directly in the frame store: the
// frame's totals from its one grain analysis, against a plain reference.
#include "analysis/grain_stats.h"
#include "analysis/grain_field.h"
#include "output/stats_csv.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "analysis/slab_splits.h"
#include "support/pool_threads.h"
#include "support/shared_frame.h"

namespace {

using test_support::entry;  // id, value

using namespace test_support::shared_frame;

// The frame's grains and totals as a run computes them: the grain field,
// then the totals from its grains and the sums.
struct analysed {
    frame_grain_stats stats;
    std::vector<grain_row> grains;
};

analysed frame_stats(double boundary_below) {
    static grain_field field;
    field.compute(store());
    return {frame_totals(sums(), store().points(), boundary_below, field.grains(), grid_dimensions(store().grid())),
            field.grains()};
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
    for (const auto& c : cases) {
        fill_frame(0.0, c.entries, 1.0);
        const analysed a = frame_stats(0.9);
        ASSERT_EQ(a.stats.grains, 1u);
        ASSERT_EQ(a.grains.size(), 1u);
        EXPECT_EQ(a.grains[0].id, c.grain);
        EXPECT_EQ(a.stats.max_volume, static_cast<std::uint32_t>(GRID_POINTS));
    }

    // Slots above the count keep an earlier frame's entries: never read them.
    fill_frame(0.0, {{11, 0.2}, {12, 0.9}}, 1.0);
    for (int p = 0; p < GRID_POINTS; ++p) set_count(p, 1);
    const analysed first_slots = frame_stats(0.9);
    ASSERT_EQ(first_slots.grains.size(), 1u);
    EXPECT_EQ(first_slots.grains[0].id, 11);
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

void expect_matches_reference(const analysed& a) {
    const frame_grain_stats& stats = a.stats;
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
    ASSERT_EQ(a.grains.size(), expected.size());
    std::map<std::int32_t, std::uint32_t> seen;
    for (const grain_row& g : a.grains) seen.emplace(g.id, g.volume);
    EXPECT_TRUE(seen == expected);
}

TEST(frame_totals, many_grains_with_extreme_ids_match_an_ordered_map) {
    std::mt19937 rng(20240601);
    // From a few grains to more distinct ids than points, frame after frame.
    for (std::size_t pool : {std::size_t{9}, std::size_t{5000}, std::size_t{400000}, std::size_t{300}}) {
        random_frame(rng, pool);
        expect_matches_reference(frame_stats(0.9));
    }
}

// The rows and the grain listing of a frame do not depend on the thread
// count: sums of squares spread over many magnitudes make any regrouping of
// the floating-point sum show in the last digits.
TEST(frame_totals, rows_and_listing_are_the_same_for_any_thread_count) {
    std::mt19937 rng(99);
    std::uniform_real_distribution<double> exponent(-30.0, 30.0);
    for (std::size_t pool : {std::size_t{600}, std::size_t{400000}}) {
        random_frame(rng, pool);
        for (int p = 0; p < GRID_POINTS; ++p) sums()[p] = std::exp2(exponent(rng)) * (p % 7 + 1);
        store().frame_time = 12.5;

        std::string first_row;
        std::vector<std::pair<std::int32_t, std::uint32_t>> first_listing;
        for (int threads : {1, 3, 8}) {
            test_support::pool_threads pool_threads(threads);
            const analysed a = frame_stats(0.9);
            char row[STATS_ROW_MAX];
            const std::string text(row, format_stats_row(row, 1, store().frame_time, a.stats));
            std::vector<std::pair<std::int32_t, std::uint32_t>> listing;
            for (const grain_row& g : a.grains) listing.emplace_back(g.id, g.volume);
            if (threads == 1) {
                expect_matches_reference(a);
                first_row = text;
                first_listing = listing;
                continue;
            }
            EXPECT_EQ(text, first_row) << threads << " threads, pool " << pool;
            EXPECT_TRUE(listing == first_listing) << threads << " threads, pool " << pool;
        }
    }
}


// The frame's sum of its sums of squares and its points below the
// threshold as the whole-frame scan takes them: 64 ranges of nearly equal
// size, in each four chains, point p of a range on chain (p - first) % 4,
// the chains joined as (0 + 1) + (2 + 3), the ranges added in order.
struct scan_totals {
    double sum_sq_total = 0.0;
    std::uint32_t below = 0;
};

scan_totals reference_scan(const std::vector<double>& sums, double boundary_below) {
    scan_totals totals;
    const std::size_t points = sums.size();
    for (std::size_t r = 0; r < 64; ++r) {
        const std::size_t first = points * r / 64;
        const std::size_t last = points * (r + 1) / 64;
        double chain[4] = {};
        std::uint32_t count[4] = {};
        for (std::size_t p = first; p < last; ++p) {
            chain[(p - first) % 4] += sums[p];
            count[(p - first) % 4] += sums[p] < boundary_below;
        }
        totals.sum_sq_total += (chain[0] + chain[1]) + (chain[2] + chain[3]);
        totals.below += (count[0] + count[1]) + (count[2] + count[3]);
    }
    return totals;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expect_same_totals(const frame_grain_stats& got, const frame_grain_stats& want, const std::string& what) {
    EXPECT_EQ(got.points, want.points) << what;
    EXPECT_EQ(got.grains, want.grains) << what;
    EXPECT_EQ(got.grain_points, want.grain_points) << what;
    EXPECT_EQ(got.max_volume, want.max_volume) << what;
    EXPECT_EQ(got.boundary_points, want.boundary_points) << what;
    EXPECT_TRUE(same_bits(got.mean_sum_sq, want.mean_sum_sq)) << what << ": " << got.mean_sum_sq << " against "
                                                              << want.mean_sum_sq;
    EXPECT_TRUE(same_bits(got.mean_radius, want.mean_radius)) << what;
}

// The totals taken slab by slab are those of the whole-frame scan bit for
// bit, for frames of a few points to many, cut at every point, at each
// point alone, inside ranges and lane groups, on 1, 2 and 7 threads; sums
// over sixty binary orders of magnitude make any regrouping show.
TEST(sums_totals, any_cut_of_the_sums_gives_the_whole_frame_scan) {
    std::mt19937 rng(4242);
    std::uniform_real_distribution<double> exponent(-30.0, 30.0);
    const std::vector<grain_row> grains = {{-4, 7, 0.0, {}, 0, 0}, {3, 250, 0.0, {}, 0, 0}, {9, 1, 0.0, {}, 0, 0}};
    for (std::size_t points : {std::size_t{1}, std::size_t{3}, std::size_t{63}, std::size_t{64}, std::size_t{65},
                               std::size_t{258}, std::size_t{600}, std::size_t{4801}, std::size_t{100003}}) {
        std::vector<double> sums(points);
        for (double& s : sums) s = std::exp2(exponent(rng));
        const double boundary_below = 0.9;
        const scan_totals want = reference_scan(sums, boundary_below);
        const frame_grain_stats whole = frame_totals(sums.data(), points, boundary_below, grains, 3);
        EXPECT_TRUE(same_bits(whole.mean_sum_sq, want.sum_sq_total / static_cast<double>(points))) << points;
        EXPECT_EQ(whole.boundary_points, want.below) << points;
        EXPECT_EQ(whole.grain_points, 258u);
        EXPECT_EQ(whole.max_volume, 250u);

        std::vector<test_support::slab_split> splits;
        // One cut at every point (small frames), every point its own slab,
        // and random cuts of several sizes.
        if (points <= 4801)
            for (std::size_t cut = 1; cut < points; ++cut) splits.push_back({cut, points});
        if (points <= 4801) {
            test_support::slab_split each_point(points);
            for (std::size_t p = 0; p < points; ++p) each_point[p] = p + 1;
            splits.push_back(each_point);
        }
        for (std::size_t unit : {std::size_t{1}, std::size_t{3}, std::size_t{64}, std::size_t{1600}})
            for (const test_support::slab_split& s : test_support::slab_splits(points, unit, 8, rng))
                splits.push_back(s);
        for (int threads : {1, 2, 7}) {
            test_support::pool_threads pool(threads);
            sums_totals totals;
            for (const test_support::slab_split& split : splits) {
                totals.begin(points, boundary_below);
                std::size_t first = 0;
                for (std::size_t end : split) {
                    // Each slab's sums on their own, as a run holds them.
                    const std::vector<double> slab(sums.begin() + static_cast<std::ptrdiff_t>(first),
                                                   sums.begin() + static_cast<std::ptrdiff_t>(end));
                    totals.add(slab.data(), first, end - first);
                    first = end;
                }
                expect_same_totals(totals.finish(grains, 3), whole,
                                   std::to_string(points) + " points, " + std::to_string(threads) + " threads, " +
                                       std::to_string(split.size()) + " slabs, the first ending at " +
                                       std::to_string(split.front()));
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
}

}  // namespace
