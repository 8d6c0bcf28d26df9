// Grain statistics of fixture frames built directly in the frame store.
#include "analysis/grain_stats.h"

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

#include "analysis/sums.h"
#include "core/worker_pool.h"

namespace {

std::int32_t* counts() { return &frame_store.entry_count[0][0][0]; }
double* sums() { return &sum_sq[0][0][0]; }

using entry = std::pair<std::int32_t, double>;  // id, value

void set_point(int point, const std::vector<entry>& entries) {
    counts()[point] = static_cast<std::int32_t>(entries.size());
    for (std::size_t n = 0; n < entries.size(); ++n) {
        const int slot = static_cast<int>(n) + 1;
        (&frame_store.entry_id[slot][0][0][0])[point] = entries[n].first;
        (&frame_store.entry_value[slot][0][0][0])[point] = entries[n].second;
    }
}

// Every point gets `entries`; sums of squares are all `sum`.
void fill_frame(double time, const std::vector<entry>& entries, double sum) {
    frame_store.frame_time = time;
    for (int p = 0; p < GRID_POINTS; ++p) {
        set_point(p, entries);
        sums()[p] = sum;
    }
}

int point_index(int i, int j, int k) { return (i * GRID_N + j) * GRID_N + k; }

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string field(const std::string& row, int column) {
    std::istringstream in(row);
    std::string value;
    for (int c = 0; c <= column; ++c) std::getline(in, value, ',');
    return value;
}

class stats_csv : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/grain_stats_XXXXXX";
        const int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        csv_path_ = name;
    }
    void TearDown() override { std::remove(csv_path_.c_str()); }

    void begin(double boundary_below = 0.9) {
        stats_options options;
        options.csv_path = csv_path_;
        options.boundary_below = boundary_below;
        std::string error;
        ASSERT_TRUE(stats_begin(options, error)) << error;
    }
    void record() {
        std::string error;
        ASSERT_TRUE(stats_record_frame(false, 0.0, error)) << error;
    }
    // The data rows, after checking the header.
    std::vector<std::string> finish() {
        std::string error;
        EXPECT_TRUE(stats_end(error)) << error;
        std::vector<std::string> lines = lines_of(read_text(csv_path_));
        EXPECT_FALSE(lines.empty());
        if (lines.empty()) return lines;
        EXPECT_EQ(lines[0],
                  "frame,time,grains,mean_volume,mean_radius,max_volume,boundary_fraction,"
                  "mean_sum_sq");
        lines.erase(lines.begin());
        return lines;
    }

    std::string csv_path_;
};

TEST_F(stats_csv, two_grains_splitting_the_grid_in_half) {
    fill_frame(60.0, {{7, 1.0}}, 1.0);
    for (int i = GRID_N / 2; i < GRID_N; ++i)
        for (int j = 0; j < GRID_N; ++j)
            for (int k = 0; k < GRID_N; ++k) {
                // The second entry is the larger one: grain 9 wins here.
                set_point(point_index(i, j, k), {{7, 0.25}, {9, 0.75}});
                sums()[point_index(i, j, k)] = 0.5;
            }
    begin();
    record();
    const std::vector<std::string> rows = finish();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], "1,60,2,131072,31.51184069896629,131072,0.5,0.75");
}

TEST_F(stats_csv, frame_without_grains_leaves_mean_fields_empty) {
    fill_frame(0.5, {{3, 1.0}}, 0.0);
    for (int p = 0; p < GRID_POINTS; ++p) counts()[p] = 0;
    begin();
    record();
    const std::vector<std::string> rows = finish();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], "1,0.5,0,,,0,1,0");
}

TEST_F(stats_csv, grains_vanishing_but_one_and_frames_counted_from_one) {
    // Frame 1: every point its own grain, ids near both ends of the range.
    frame_store.frame_time = 100.0;
    for (int p = 0; p < GRID_POINTS; ++p) {
        const std::int32_t id = p % 2 == 0 ? INT32_MIN + p : INT32_MAX - p;
        set_point(p, {{id, 1.0}});
        sums()[p] = 1.0;
    }
    begin();
    record();
    // Frame 2: one grain everywhere.
    frame_store.frame_time = 300.0;
    for (int p = 0; p < GRID_POINTS; ++p) set_point(p, {{-42, 0.5}});
    record();
    const std::vector<std::string> rows = finish();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], "1,100,262144,1,0.6203504908994,1,0,1");
    EXPECT_EQ(rows[1], "2,300,1,262144,39.7024314175616,262144,0,1");
}

TEST_F(stats_csv, points_without_entries_belong_to_no_grain) {
    fill_frame(1.0, {{5, 1.0}}, 1.0);
    for (int i = 0; i < GRID_N; ++i)
        for (int j = 0; j < GRID_N; ++j)
            for (int k = 0; k < GRID_N; ++k) {
                const int p = point_index(i, j, k);
                if (i < 16) counts()[p] = 0;          // stale entry of grain 5 left in slot 1
                else if (i < 32) counts()[p] = -3;    // a negative count is no entries either
                else if (i >= 48) set_point(p, {{6, 1.0}});
            }
    begin();
    record();
    const std::vector<std::string> rows = finish();
    ASSERT_EQ(rows.size(), 1u);
    // Two grains of 65,536 points; the 131,072 points without entries count
    // toward neither the grains nor their mean volume.
    EXPECT_EQ(rows[0], "1,1,2,65536,25.010964537496704,65536,0,1");
}

TEST_F(stats_csv, boundary_threshold_counts_sums_strictly_below_it) {
    const double pattern[] = {0.25, 0.5, 0.9, 1.0};
    fill_frame(2.0, {{1, 1.0}}, 0.0);
    for (int p = 0; p < GRID_POINTS; ++p) sums()[p] = pattern[p % 4];

    const struct {
        double threshold;
        const char* fraction;
    } cases[] = {
        {0.9, "0.5"}, {0.5, "0.25"}, {0.90000000000000002, "0.5"}, {0.9000000000000001, "0.75"},
        {1.0, "0.75"}, {1.5, "1"},   {0.0, "0"},
    };
    for (const auto& c : cases) {
        begin(c.threshold);
        record();
        const std::vector<std::string> rows = finish();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(field(rows[0], 6), c.fraction) << "threshold " << c.threshold;
    }
}

TEST_F(stats_csv, write_error_on_close_is_reported) {
    stats_options options;
    options.csv_path = "/dev/full";
    std::string error;
    ASSERT_TRUE(stats_begin(options, error)) << error;
    fill_frame(1.0, {{1, 1.0}}, 1.0);
    ASSERT_TRUE(stats_record_frame(false, 0.0, error)) << error;
    EXPECT_FALSE(stats_end(error));
    EXPECT_EQ(error, "cannot write '/dev/full': No space left on device");
}

TEST(stats_paths, unwritable_paths_are_refused_with_a_reason) {
    const struct {
        const char* csv;
        const char* plot;
        const char* error;
    } cases[] = {
        {"/nonexistent-dir/stats.csv", "",
         "cannot write '/nonexistent-dir/stats.csv': No such file or directory"},
        {"", "/nonexistent-dir/plot.png",
         "cannot write '/nonexistent-dir/plot.png': No such file or directory"},
        {"/tmp", "", "cannot write '/tmp': Is a directory"},
        {"", "/tmp/plot.gif",
         "cannot write '/tmp/plot.gif': unknown plot format (the name must end in .png, .svg "
         "or .pdf)"},
    };
    for (const auto& c : cases) {
        stats_options options;
        options.csv_path = c.csv;
        options.plot_path = c.plot;
        std::string error;
        EXPECT_FALSE(stats_begin(options, error)) << c.csv << c.plot;
        EXPECT_EQ(error, c.error);
    }
}

TEST(stats_row, reals_take_their_shortest_round_trip_form) {
    const struct {
        double time;
        frame_grain_stats stats;
        const char* row;
    } cases[] = {
        {59.6, {3, 10, 5, 65536, 0.1 + 0.2},
         "7,59.6,3,3.3333333333333335,0.9266805448152128,5,0.25,0.30000000000000004\n"},
        {1e-7, {1, 1, 1, 1, 1e300}, "7,1e-07,1,1,0.6203504908994,1,3.814697265625e-06,1e+300\n"},
        {-0.0, {0, 0, 0, 262144, 0.0}, "7,-0,0,,,0,1,0\n"},
    };
    for (const auto& c : cases) {
        char row[STATS_ROW_MAX];
        const std::size_t length = format_stats_row(row, 7, c.time, c.stats);
        EXPECT_EQ(std::string(row, length), c.row);
    }
}

// Correctly rounded radii from a 60-digit computation of (3V / 4 pi)^(1/3).
TEST(stats_row, sphere_radius_is_the_correctly_rounded_value) {
    const struct {
        double volume;
        const char* radius;
    } cases[] = {
        {0.5, "0.49237251092134826"}, {1.5, "0.7101240423074943"},  {2, "0.781592641796772"},
        {3, "0.8947002289396495"},    {7, "1.1866877982896216"},    {27, "1.8610514726982001"},
        {100, "2.879411911484861"},   {1000, "6.203504908994"},     {4096, "9.9256078543904"},
        {12345, "14.337304036922717"}, {99999, "28.794023134131624"}, {200000, "36.2783167859781"},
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
        {{{1, 0.1}, {2, 0.1}, {3, 0.1}, {4, 0.1}, {5, 0.1}, {6, 0.1}, {7, 0.1},
          {8, 0.1}, {9, 0.1}, {10, 0.1}, {11, 0.1}, {12, 0.1}, {13, 0.1}, {14, 0.2}},
         14},
    };
    grain_volume_table table;
    for (const auto& c : cases) {
        fill_frame(0.0, c.entries, 1.0);
        const frame_grain_stats stats = compute_frame_stats(0.9, table);
        ASSERT_EQ(stats.grains, 1u);
        EXPECT_EQ(table.grain_id(0), c.grain);
        EXPECT_EQ(stats.max_volume, static_cast<std::uint32_t>(GRID_POINTS));
    }

    // Slots above the count keep an earlier frame's entries: never read them.
    fill_frame(0.0, {{11, 0.2}, {12, 0.9}}, 1.0);
    for (int p = 0; p < GRID_POINTS; ++p) counts()[p] = 1;
    compute_frame_stats(0.9, table);
    EXPECT_EQ(table.grain_id(0), 11);
}

// Straightforward reference: grain volumes in an ordered map.
std::map<std::int32_t, std::uint32_t> reference_volumes() {
    std::map<std::int32_t, std::uint32_t> volumes;
    for (int p = 0; p < GRID_POINTS; ++p) {
        const int count = counts()[p];
        if (count <= 0) continue;
        int best = 1;
        for (int s = 2; s <= count; ++s)
            if ((&frame_store.entry_value[s][0][0][0])[p] >
                (&frame_store.entry_value[best][0][0][0])[p])
                best = s;
        ++volumes[(&frame_store.entry_id[best][0][0][0])[p]];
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
    for (std::size_t n = 0; n < table.grain_count(); ++n)
        seen.emplace(table.grain_id(n), table.grain_volume(n));
    EXPECT_TRUE(seen == expected);
}

TEST(grain_table, many_grains_with_extreme_ids_match_an_ordered_map) {
    std::mt19937 rng(20240601);
    grain_volume_table table;
    // From a few grains to more distinct ids than points, on one table.
    for (std::size_t pool : {std::size_t{9}, std::size_t{5000}, std::size_t{400000},
                             std::size_t{300}}) {
        random_frame(rng, pool);
        const frame_grain_stats stats = compute_frame_stats(0.9, table);
        expect_matches_reference(table, stats);
    }
}

TEST(grain_table, storage_is_kept_from_frame_to_frame) {
    std::mt19937 rng(7);
    grain_volume_table table;
    random_frame(rng, 400000);
    compute_frame_stats(0.9, table);
    const std::size_t grown = table.capacity();
    EXPECT_GE(grown, 2 * table.grain_count());
    random_frame(rng, 400000);
    const frame_grain_stats stats = compute_frame_stats(0.9, table);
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
        frame_store.frame_time = 12.5;

        std::string first_row;
        std::vector<std::pair<std::int32_t, std::uint32_t>> first_listing;
        for (int threads : {1, 3, 8}) {
            shared_pool().set_threads(threads);
            const frame_grain_stats stats = compute_frame_stats(0.9, table);
            char row[STATS_ROW_MAX];
            const std::string text(row, format_stats_row(row, 1, frame_store.frame_time, stats));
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
    shared_pool().set_threads(1);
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
