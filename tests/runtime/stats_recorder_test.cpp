// The run's statistics: the CSV rows of frames built directly in a store.
#include "runtime/stats_recorder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/shared_frame.h"
#include "support/subprocess.h"

namespace {

using test_support::entry;

using namespace test_support::shared_frame;

std::string read_text(const std::string& path) { return test_support::read_file(path); }

// The newline that ends the text adds no empty last line, so the size of the result is the number
// of rows.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Columns count from 0, so column 6 is boundary_fraction. Two commas in a row give an empty value.
std::string field(const std::string& row, int column) {
    std::istringstream in(row);
    std::string value;
    for (int c = 0; c <= column; ++c) std::getline(in, value, ',');
    return value;
}

// A test first puts a frame into store() and sums(), then calls begin, record once per frame, and
// finish, which closes the file before reading it. After finish the same recorder can begin again.
class stats_csv : public ::testing::Test {
protected:
    void SetUp() override {
        // mkstemp replaces the X characters in place, so the name must be a writable array. It
        // also creates the file; only the name is needed, so the descriptor is closed at once.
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
        // ASSERT returns from this helper only, not from the test that called it.
        ASSERT_TRUE(recorder_.begin(options, error)) << error;
    }
    void record() {
        std::string error;
        ASSERT_TRUE(recorder_.record_frame(store(), sums(), false, 0.0, error)) << error;
    }
    // The data rows, after checking the header.
    std::vector<std::string> finish() {
        // ASSERT needs a function returning void, so this one uses EXPECT and returns early on an
        // empty file, before lines[0] is touched.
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

// Each grain gets 131072 of the 262144 points, and the radius is that of a sphere of this volume,
// the cube root of 3V/(4 pi), about 31.51. Half the sums are 0.5 and below 0.9, so the boundary
// fraction is 0.5, and the mean sum is (1 + 0.5) / 2 = 0.75. Equal grains give deviation 0, and
// each has the other as its one neighbour.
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
    // Only the counts are cleared; what fill_frame stored for grain 3 must not be taken for a
    // grain.
    for (int p = 0; p < GRID_POINTS; ++p) set_count(p, 0);
    begin();
    record();
    const std::vector<std::string> rows = finish();
    ASSERT_EQ(rows.size(), 1u);
    // Without grains there is nothing to divide by, so the means, the deviation and the neighbour
    // count stay empty, while the largest volume is 0. The sums are 0, hence the boundary fraction
    // 1.
    EXPECT_EQ(rows[0], "1,0.5,0,,,0,1,0,,,");
}

TEST_F(stats_csv, grains_vanishing_but_one_and_frames_counted_from_one) {
    // Frame 1: every point its own grain, ids near both ends of the range.
    store().frame_time = 100.0;
    for (int p = 0; p < GRID_POINTS; ++p) {
        // Even points count up from INT32_MIN and odd ones down from INT32_MAX, so all 262144 ids
        // differ and none overflows.
        const std::int32_t id = p % 2 == 0 ? INT32_MIN + p : INT32_MAX - p;
        set_point(p, {{id, 1.0}});
        sums()[p] = 1.0;
    }
    begin();
    record();
    // Frame 2: one grain everywhere.
    store().frame_time = 300.0;
    // The sums keep the 1.0 of frame 1, so mean_sum_sq stays 1 although the entries are now 0.5:
    // the column comes from sums(), not from the entries.
    for (int p = 0; p < GRID_POINTS; ++p) set_point(p, {{-42, 0.5}});
    record();
    const std::vector<std::string> rows = finish();
    ASSERT_EQ(rows.size(), 2u);
    // Six neighbours for every one-point grain means that the grid wraps around; otherwise points
    // on the outer faces would have fewer and the mean would be below 6.
    EXPECT_EQ(rows[0], "1,100,262144,1,0.6203504908994,1,0,1,0.6203504908994,0,6");
    EXPECT_EQ(rows[1], "2,300,1,262144,39.7024314175616,262144,0,1,39.7024314175616,0,0");
}

TEST_F(stats_csv, points_without_entries_belong_to_no_grain) {
    fill_frame(1.0, {{5, 1.0}}, 1.0);
    // The grid is cut along i into four slabs of 16 * 64 * 64 = 65536 points: count 0, count -3,
    // grain 5 as filled, and grain 6. The two grains touch between i = 47 and 48, which gives each
    // one neighbour.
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
    // Each of the four sums falls on exactly a quarter of the points, so the fraction moves in
    // steps of 0.25.
    for (int p = 0; p < GRID_POINTS; ++p) sums()[p] = pattern[p % 4];

    // At 0.9 only 0.25 and 0.5 lie below, giving 0.5, since a sum equal to the threshold does not
    // count. 0.90000000000000002 is the same double as 0.9, while 0.9000000000000001 is the next
    // one up and takes in the 0.9 quarter as well.
    const struct {
        double threshold;
        const char* fraction;
    } cases[] = {
        {0.9, "0.5"}, {0.5, "0.25"}, {0.90000000000000002, "0.5"}, {0.9000000000000001, "0.75"}, {1.0, "0.75"},
        {1.5, "1"},   {0.0, "0"},
    };
    for (const auto& c : cases) {
        // The same path is used each time, so the single row checked below also shows that begin
        // starts the file afresh.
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

// Both the CSV and the plot path are tested at begin, so a bad one ends the run before any frame
// is recorded. A plot name with an unknown ending is refused for its format.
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
        // A new recorder for each case keeps a refused begin from influencing the next one.
        stats_recorder recorder;
        EXPECT_FALSE(recorder.begin(options, error)) << c.csv << c.plot;
        EXPECT_EQ(error, c.error);
    }
}


// A run's frames recorded whole and recorded in slabs (whole planes from
// page boundaries, cut differently in each frame) give the same files, byte
// for byte: the statistics, boundary and lifetime tables and the plot with
// its tables, with the grain table (whose centroids take the grid's field)
// and without it (the grains then counted plane by plane), checkpoints
// among the frames, one of them taken only after the next frame was read.
TEST(stats_slabs, slabs_give_every_file_of_whole_frames) {
    char pattern[] = "/tmp/grain_slabs_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path root = pattern;
    for (bool grain_table : {true, false}) {
        auto options_in = [&](const std::string& dir) {
            std::filesystem::create_directories(root / dir);
            const std::string at = (root / dir).string();
            stats_options options;
            options.csv_path = at + "/stats.csv";
            options.plot_path = at + "/plot.svg";
            if (grain_table) options.grains_csv = at + "/grains.csv";
            options.boundaries_csv = at + "/boundaries.csv";
            options.lifetimes_csv = at + "/lifetimes.csv";
            options.min_volume = 3;
            return options;
        };
        const std::string variant = grain_table ? "with_grains" : "without_grains";
        SCOPED_TRACE(variant);
        stats_recorder whole;
        stats_recorder slabs;
        std::string error;
        ASSERT_TRUE(whole.begin(options_in(variant + "/whole"), error)) << error;
        ASSERT_TRUE(slabs.begin(options_in(variant + "/slabs"), error)) << error;
        EXPECT_TRUE(slabs.takes_slabs());
        EXPECT_EQ(slabs.needs_grain_field(), grain_table);

        const grid_size grid{40, 12, 10};
        const std::size_t unit = std::lcm(static_cast<std::size_t>(grid.ny * grid.nz), frame_store::PAGE_POINTS);
        frame_store store(grid);
        frame_store slab(grid, MAX_ENTRIES, 3 * unit);
        std::vector<double> sums(grid.points());
        std::mt19937 rng(17);
        std::uniform_real_distribution<double> unit_value(0.0, 1.0);
        std::uniform_real_distribution<double> exponent(-20.0, 20.0);
        for (int frame = 0; frame < 5; ++frame) {
            // Blocks of grains that coarsen from frame to frame, with mixed
            // points between them and some points without entries.
            const int edge = 2 + frame;
            test_support::fill_in_order(store, [&](int i, int j, int k, auto add) {
                const double roll = unit_value(rng);
                if (roll < 0.03) return;
                const std::int32_t id = (i / edge * 7 + j / edge) * 5 + k / edge - 40;
                if (roll < 0.2) add(id + 1, 0.5);
                add(id, roll < 0.1 ? 0.5 : roll);
            });
            store.frame_time = 10.0 * frame + 1.0;
            for (double& s : sums) s = std::exp2(exponent(rng));
            const bool checkpoint = frame == 1 || frame == 4;
            if (frame == 3) {
                // The frame before takes its checkpoint once this one is read.
                ASSERT_TRUE(whole.record_checkpoint(25.0, 21.0, sums.data(), error)) << error;
                ASSERT_TRUE(slabs.record_checkpoint(25.0, 21.0, sums.data(), error)) << error;
            }
            ASSERT_TRUE(whole.record_frame(store, sums.data(), checkpoint, 10.0 * frame, error)) << error;

            ASSERT_TRUE(slabs.begin_frame_slabs(grid, error)) << error;
            std::size_t first = 0;
            while (first < store.points()) {
                const std::size_t units = 1 + static_cast<std::size_t>(frame + first) % 3;
                const std::size_t end = std::min(first + units * unit, store.points());
                test_support::copy_slab(store, slab, first, end - first);
                const std::vector<double> slab_sums(sums.begin() + static_cast<std::ptrdiff_t>(first),
                                                    sums.begin() + static_cast<std::ptrdiff_t>(end));
                slabs.add_slab(slab, slab_sums.data());
                first = end;
            }
            ASSERT_TRUE(slabs.record_frame_end(store.frame_time, checkpoint, 10.0 * frame, error)) << error;
        }
        ASSERT_TRUE(whole.end(error)) << error;
        ASSERT_TRUE(slabs.end(error)) << error;

        int files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(root / variant / "whole")) {
            const std::string name = entry.path().filename().string();
            const std::string want = read_text(entry.path().string());
            EXPECT_FALSE(want.empty()) << name;
            EXPECT_EQ(read_text((root / variant / "slabs" / name).string()), want) << name;
            // The grains counted give what the field gives.
            if (!grain_table) {
                EXPECT_EQ(read_text((root / "with_grains/whole" / name).string()), want) << name;
            }
            ++files;
        }
        // Three tables (and the grain table), the plot and its three tables.
        EXPECT_EQ(files, grain_table ? 8 : 7);
    }
    std::filesystem::remove_all(root);
}

// A resumed run's frames that the CSV already holds are only counted when
// they come in slabs, as when they come whole: the rows go on with the
// right frame numbers.
TEST(stats_slabs, frames_a_resumed_table_holds_are_counted) {
    char pattern[] = "/tmp/grain_slabs_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string full_path = std::string(pattern) + "/full.csv";
    const std::string resumed_path = std::string(pattern) + "/resumed.csv";
    frame_store store(grid_size{8, 6, 8});
    frame_store slab(store.grid(), MAX_ENTRIES, store.points() / 2);
    std::vector<double> sums(store.points());
    auto fill = [&](int frame) {
        test_support::fill_in_order(store, [&](int i, int j, int k, auto add) {
            add((i + frame) / 3 * 10 + j / 3 + k / 2 * 100, 1.0);
        });
        store.frame_time = 5.0 * frame;
        for (std::size_t p = 0; p < sums.size(); ++p) sums[p] = 0.5 + static_cast<double>((p * 7 + frame) % 5) * 0.25;
    };
    std::string error;
    {
        stats_recorder whole;
        stats_options options;
        options.csv_path = full_path;
        ASSERT_TRUE(whole.begin(options, error)) << error;
        for (int frame = 1; frame <= 3; ++frame) {
            fill(frame);
            ASSERT_TRUE(whole.record_frame(store, sums.data(), false, 0.0, error)) << error;
        }
        ASSERT_TRUE(whole.end(error)) << error;
    }
    const std::string full = read_text(full_path);
    const std::vector<std::string> lines = lines_of(full);
    ASSERT_EQ(lines.size(), 4u);  // the header and three rows
    {
        // A stopped run that wrote two rows: the second is written again.
        std::FILE* file = std::fopen(resumed_path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        for (std::size_t n = 0; n < 3; ++n) std::fprintf(file, "%s\n", lines[n].c_str());
        std::fclose(file);
    }
    stats_recorder slabs;
    stats_options options;
    options.csv_path = resumed_path;
    options.resume = true;
    ASSERT_TRUE(slabs.begin(options, error)) << error;
    for (int frame = 1; frame <= 3; ++frame) {
        fill(frame);
        EXPECT_EQ(slabs.wants_next_frame(), frame >= 2) << frame;
        // As a run gives them: frame 1, which the table holds, only ends.
        if (slabs.wants_next_frame()) {
            ASSERT_TRUE(slabs.begin_frame_slabs(store.grid(), error)) << error;
            const std::size_t half = store.points() / 2;  // four planes, three pages
            slabs.add_slab(store, sums.data(), 0, half);  // points of a whole frame's store
            test_support::copy_slab(store, slab, half, store.points() - half);
            slabs.add_slab(slab, sums.data() + half);  // a store holding a slab
        }
        ASSERT_TRUE(slabs.record_frame_end(store.frame_time, false, 0.0, error)) << error;
    }
    ASSERT_TRUE(slabs.end(error)) << error;
    EXPECT_EQ(read_text(resumed_path), full);
    std::filesystem::remove_all(pattern);
}

// The export writes whole frames: a recorder with the export open refuses
// slabs before it takes any, and says so beforehand.
TEST(stats_slabs, the_export_refuses_slabs) {
    char pattern[] = "/tmp/grain_slabs_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string path = std::string(pattern) + "/fields.h5";
    stats_options options;
    options.export_path = path;
    options.export_info.grid = grid_size{4, 4, 4};
    stats_recorder recorder;
    std::string error;
    ASSERT_TRUE(recorder.begin(options, error)) << error;
    EXPECT_FALSE(recorder.takes_slabs());
    EXPECT_TRUE(recorder.needs_grain_field());
    EXPECT_FALSE(recorder.begin_frame_slabs(options.export_info.grid, error));
    EXPECT_EQ(error, "cannot write '" + path + "': the export is written from whole frames, not from slabs");
    recorder.abandon();
    std::filesystem::remove_all(pattern);
}

}  // namespace
