// Rows of the per-frame statistics CSV.
#include "output/stats_csv.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Exact text matters here: 0.1 + 0.2 must print as 0.30000000000000004 and negative zero keeps its
// sign. Two columns are quotients: 10 points in 3 grains give 3.3333333333333335, and 65536
// boundary points of 262144 give 0.25. With no grains, the mean volume and mean radius cells stay
// empty; cases that leave out sized_grains end in three empty cells.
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
        // The 7 is the frame number that opens each expected row. The returned length bounds the
        // comparison, so the closing newline counts and no terminator is relied on.
        const std::size_t length = format_stats_row(row, 7, c.time, c.stats);
        EXPECT_EQ(std::string(row, length), c.row);
    }
}

}  // namespace
