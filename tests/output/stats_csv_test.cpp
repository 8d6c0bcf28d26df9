// Rows of the per-frame statistics CSV.
#include "output/stats_csv.h"

#include "output/grains_csv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

// Each row is compared as exact text, so a change in number formatting fails here. The real 0.1 +
// 0.2 must come out as 0.30000000000000004, 1e-7 as 1e-07, and negative zero keeps its sign. Two
// columns are quotients: 10 grain points over 3 grains give 3.3333333333333335, and 65536 boundary
// points over 262144 give 0.25. With no grains, mean volume and mean radius are left empty, while
// the largest volume is still written as 0. With sized_grains at 0, the last three columns are
// empty but keep their commas.
TEST(stats_row, reals_take_their_shortest_round_trip_form) {
    const struct {
        double time;
        frame_grain_stats stats;
        const char* row;
    } cases[] = {
        {59.6,
         {.grains = 3,
          .grain_points = 10,
          .max_volume = 5,
          .boundary_points = 65536,
          .mean_sum_sq = 0.1 + 0.2,
          .mean_radius = 0.9266805448152128,
          .points = 262144,
          .sized_grains = 3,
          .mean_grain_radius = 0.9,
          .radius_std = 0.125,
          .mean_neighbours = 2.5},
         "7,59.6,3,3.3333333333333335,0.9266805448152128,5,0.25,0.30000000000000004,0.9,0.125,2.5\n"},
        {1e-7,
         {.grains = 1,
          .grain_points = 1,
          .max_volume = 1,
          .boundary_points = 1,
          .mean_sum_sq = 1e300,
          .mean_radius = 0.6203504908994,
          .points = 262144},
         "7,1e-07,1,1,0.6203504908994,1,3.814697265625e-06,1e+300,,,\n"},
        {-0.0, {.boundary_points = 262144, .points = 262144}, "7,-0,0,,,0,1,0,,,\n"},
        // Another grid: the boundary fraction is of its points.
        {1.0,
         {.grains = 1,
          .grain_points = 480,
          .max_volume = 480,
          .boundary_points = 120,
          .mean_sum_sq = 1,
          .mean_radius = 4.857944048432611,
          .points = 480},
         "7,1,1,480,4.857944048432611,480,0.25,1,,,\n"},
    };
    for (const auto& c : cases) {
        char row[STATS_ROW_MAX];
        // The text is taken by the returned length, so the comparison does not rely on a
        // terminating zero in the buffer.
        const std::size_t length = format_stats_row(row, 7, c.time, c.stats);
        EXPECT_EQ(std::string(row, length), c.row);
    }
}


// One set of statistics goes through several units. The solid case turns the mean volume 10 / 2 =
// 5 into 5 x 0.125 = 0.625, the plane case into 5 x 0.25 = 1.25. The three radius columns scale by
// the spacing itself in both, so 1.5 becomes 0.75. Grain count, boundary fraction, mean_sum_sq and
// neighbours have no length in them and stay as they are.
TEST(stats_row, lengths_measures_and_times_in_the_units_given) {
    const frame_grain_stats stats{.grains = 2,
                                  .grain_points = 10,
                                  .max_volume = 7,
                                  .boundary_points = 16,
                                  .mean_sum_sq = 0.75,
                                  .mean_radius = 1.5,
                                  .points = 64,
                                  .sized_grains = 2,
                                  .mean_grain_radius = 1.25,
                                  .radius_std = 0.5,
                                  .mean_neighbours = 3};
    const struct {
        output_units units;
        const char* row;
    } cases[] = {
        // Defaults: the volumes stay integers of points.
        {{}, "7,2.5,2,5,1.5,7,0.25,0.75,1.25,0.5,3\n"},
        {{.dimensions = 2}, "7,2.5,2,5,1.5,7,0.25,0.75,1.25,0.5,3\n"},
        // A solid: volume x 0.5^3; a plane: area x 0.5^2; times x 4.
        {{.dimensions = 3, .spacing = 0.5, .time_scale = 4, .given = true},
         "7,10,2,0.625,0.75,0.875,0.25,0.75,0.625,0.25,3\n"},
        {{.dimensions = 2, .spacing = 0.5, .time_scale = 4, .given = true},
         "7,10,2,1.25,0.75,1.75,0.25,0.75,0.625,0.25,3\n"},
        {{.dimensions = 3, .spacing = 1, .time_scale = 0.1, .given = true}, "7,0.25,2,5,1.5,7,0.25,0.75,1.25,0.5,3\n"},
    };
    for (const auto& c : cases) {
        char row[STATS_ROW_MAX];
        const std::size_t length = format_stats_row(row, 7, 2.5, stats, c.units);
        EXPECT_EQ(std::string(row, length), c.row);
    }
}

// Only the measure's name depends on the dimensions; the order and number of columns do not, so a
// plane keeps centroid_k too.
TEST(csv_headers, a_plane_says_area_and_length) {
    EXPECT_EQ(stats_csv_header(3), STATS_CSV_HEADER);
    EXPECT_EQ(stats_csv_header(2),
              "frame,time,grains,mean_area,mean_radius,max_area,boundary_fraction,mean_sum_sq,"
              "mean_grain_radius,radius_std,mean_neighbours\n");
    EXPECT_EQ(grains_csv_header(3), GRAINS_CSV_HEADER);
    EXPECT_EQ(grains_csv_header(2),
              "frame,time,grain,area,radius,centroid_i,centroid_j,centroid_k,neighbours,boundary_edges\n");
    EXPECT_EQ(lifetimes_csv_header(3),
              "grain,first_frame,first_time,last_frame,last_time,vanished,largest_volume,last_volume,"
              "last_neighbours\n");
    EXPECT_EQ(lifetimes_csv_header(2),
              "grain,first_frame,first_time,last_frame,last_time,vanished,largest_area,last_area,"
              "last_neighbours\n");
    EXPECT_EQ(boundaries_csv_header(3), "frame,time,grain_a,grain_b,area\n");
    EXPECT_EQ(boundaries_csv_header(2), "frame,time,grain_a,grain_b,length\n");
}

// Default units give an empty string, so it can be written unconditionally; otherwise it is one
// whole line, line feed included.
TEST(csv_units, said_only_when_given) {
    EXPECT_EQ(units_comment({}), "");
    EXPECT_EQ(units_comment({.dimensions = 2, .spacing = 0.25, .time_scale = 1e-3, .given = true}),
              "# units: length = grid spacings x 0.25, time = frame-file time x 0.001\n");
}

TEST(grain_rows, grains_lifetimes_and_boundaries_in_units) {
    // The NaN in the centroid must become an empty field between two commas, not the text "nan".
    // The volume 8 becomes 1 in the solid and 2 in the plane.
    const std::vector<grain_row> grains = {{-4, 8, 1.25, {0.5, std::nan(""), 3}, 2, 9}};
    const output_units plain{};
    const output_units solid{.dimensions = 3, .spacing = 0.5, .time_scale = 2, .given = true};
    const output_units plane{.dimensions = 2, .spacing = 0.5, .time_scale = 2, .given = true};
    // The append functions add to what the string holds, so one comparison covers several calls
    // and the string is cleared between the kinds of row.
    std::string text;
    append_grain_rows(text, 3, 1.5, grains, plain);
    append_grain_rows(text, 3, 1.5, grains, solid);
    append_grain_rows(text, 3, 1.5, grains, plane);
    // Faces stay a count of faces.
    EXPECT_EQ(text,
              "3,1.5,-4,8,1.25,0.5,,3,2,9\n"
              "3,3,-4,1,0.625,0.25,,1.5,2,9\n"
              "3,3,-4,2,0.625,0.25,,1.5,2,9\n");

    // The vanished column is worked out from the frame passed in, 4: the grain last seen in frame
    // 4 gets 0, the one last seen in frame 3 gets 1. Both times and both volumes scale, so 7.5
    // becomes 15 and 30 becomes 3.75.
    const std::vector<grain_lifetime> lives = {{-1, 1, 0.0, 4, 7.5, 30, 12, 5}, {6, 2, 2.5, 3, 5.0, 9, 2, 1}};
    text.clear();
    append_lifetime_rows(text, lives, 4, plain);
    append_lifetime_rows(text, lives, 4, solid);
    EXPECT_EQ(text,
              "-1,1,0,4,7.5,0,30,12,5\n"
              "6,2,2.5,3,5,1,9,2,1\n"
              "-1,1,0,4,15,0,3.75,1.5,5\n"
              "6,2,5,3,10,1,1.125,0.25,1\n");

    // A boundary has one dimension less than the grains it parts, so its measure scales by one
    // power of the spacing less than a volume or area does.
    const std::vector<grain_boundary> boundaries = {{-1, 6, 3}, {6, 40, 10}};
    text.clear();
    append_boundary_rows(text, 2, 2.5, boundaries, plain);
    append_boundary_rows(text, 2, 2.5, boundaries, solid);  // faces x 0.5^2
    append_boundary_rows(text, 2, 2.5, boundaries, plane);  // edges x 0.5
    EXPECT_EQ(text,
              "2,2.5,-1,6,3\n2,2.5,6,40,10\n"
              "2,5,-1,6,0.75\n2,5,6,40,2.5\n"
              "2,5,-1,6,1.5\n2,5,6,40,5\n");
}

}  // namespace
