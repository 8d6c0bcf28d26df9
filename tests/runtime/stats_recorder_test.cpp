// The run's statistics: the CSV rows of frames built directly in a store.
#include "runtime/stats_recorder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "support/shared_frame.h"
#include "support/subprocess.h"

namespace {

using test_support::entry;

using namespace test_support::shared_frame;

std::string read_text(const std::string& path) { return test_support::read_file(path); }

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
        ASSERT_TRUE(recorder_.begin(options, error)) << error;
    }
    void record() {
        std::string error;
        ASSERT_TRUE(recorder_.record_frame(store(), sums(), false, 0.0, error)) << error;
    }
    // The data rows, after checking the header.
    std::vector<std::string> finish() {
        std::string error;
        EXPECT_TRUE(recorder_.end(error)) << error;
        std::vector<std::string> lines = lines_of(read_text(csv_path_));
        EXPECT_FALSE(lines.empty());
        if (lines.empty()) return lines;
        EXPECT_EQ(lines[0],
                  "frame,time,grains,mean_volume,mean_radius,max_volume,boundary_fraction,"
                  "mean_sum_sq,mean_grain_radius,radius_std,mean_neighbours");
        lines.erase(lines.begin());
        return lines;
    }

    std::string csv_path_;
    stats_recorder recorder_;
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
    EXPECT_EQ(rows[0], "1,60,2,131072,31.51184069896629,131072,0.5,0.75,31.51184069896629,0,1");
}

TEST_F(stats_csv, frame_without_grains_leaves_mean_fields_empty) {
    fill_frame(0.5, {{3, 1.0}}, 0.0);
    for (int p = 0; p < GRID_POINTS; ++p) set_count(p, 0);
    begin();
    record();
    const std::vector<std::string> rows = finish();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], "1,0.5,0,,,0,1,0,,,");
}

TEST_F(stats_csv, grains_vanishing_but_one_and_frames_counted_from_one) {
    // Frame 1: every point its own grain, ids near both ends of the range.
    store().frame_time = 100.0;
    for (int p = 0; p < GRID_POINTS; ++p) {
        const std::int32_t id = p % 2 == 0 ? INT32_MIN + p : INT32_MAX - p;
        set_point(p, {{id, 1.0}});
        sums()[p] = 1.0;
    }
    begin();
    record();
    // Frame 2: one grain everywhere.
    store().frame_time = 300.0;
    for (int p = 0; p < GRID_POINTS; ++p) set_point(p, {{-42, 0.5}});
    record();
    const std::vector<std::string> rows = finish();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], "1,100,262144,1,0.6203504908994,1,0,1,0.6203504908994,0,6");
    EXPECT_EQ(rows[1], "2,300,1,262144,39.7024314175616,262144,0,1,39.7024314175616,0,0");
}

TEST_F(stats_csv, points_without_entries_belong_to_no_grain) {
    fill_frame(1.0, {{5, 1.0}}, 1.0);
    for (int i = 0; i < GRID_N; ++i)
        for (int j = 0; j < GRID_N; ++j)
            for (int k = 0; k < GRID_N; ++k) {
                const int p = point_index(i, j, k);
                if (i < 16)
                    set_count(p, 0);  // stale entry of grain 5 left in slot 1
                else if (i < 32)
                    set_count(p, -3);  // a negative count is no entries either
                else if (i >= 48)
                    set_point(p, {{6, 1.0}});
            }
    begin();
    record();
    const std::vector<std::string> rows = finish();
    ASSERT_EQ(rows.size(), 1u);
    // Two grains of 65,536 points; the 131,072 points without entries count
    // toward neither the grains nor their mean volume.
    EXPECT_EQ(rows[0], "1,1,2,65536,25.010964537496704,65536,0,1,25.010964537496704,0,1");
}

TEST_F(stats_csv, boundary_threshold_counts_sums_strictly_below_it) {
    const double pattern[] = {0.25, 0.5, 0.9, 1.0};
    fill_frame(2.0, {{1, 1.0}}, 0.0);
    for (int p = 0; p < GRID_POINTS; ++p) sums()[p] = pattern[p % 4];

    const struct {
        double threshold;
        const char* fraction;
    } cases[] = {
        {0.9, "0.5"}, {0.5, "0.25"}, {0.90000000000000002, "0.5"}, {0.9000000000000001, "0.75"}, {1.0, "0.75"},
        {1.5, "1"},   {0.0, "0"},
    };
    for (const auto& c : cases) {
        begin(c.threshold);
        record();
        const std::vector<std::string> rows = finish();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(field(rows[0], 6), c.fraction) << "threshold " << c.threshold;
    }
}

// Only regular files are replaced: a device fails the run before its
// first frame.
TEST_F(stats_csv, a_device_is_refused_at_the_start) {
    stats_options options;
    options.csv_path = "/dev/full";
    std::string error;
    EXPECT_FALSE(recorder_.begin(options, error));
    EXPECT_EQ(error, "cannot write '/dev/full': not a regular file (a device)");
}

TEST(stats_paths, unwritable_paths_are_refused_with_a_reason) {
    const struct {
        const char* csv;
        const char* plot;
        const char* error;
    } cases[] = {
        {"/nonexistent-dir/stats.csv", "", "cannot write '/nonexistent-dir/stats.csv': No such file or directory"},
        {"", "/nonexistent-dir/plot.png", "cannot write '/nonexistent-dir/plot.png': No such file or directory"},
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
        stats_recorder recorder;
        EXPECT_FALSE(recorder.begin(options, error)) << c.csv << c.plot;
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
