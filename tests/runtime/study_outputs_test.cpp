// The program's study outputs on hand-made structures: a plane and a
// solid, in grid units and in the units of --spacing and --time-scale.
#include "support/subprocess.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace test_support;

namespace {

const std::string PROGRAM = GRAINVIEW_BIN;

// One frame: every point one entry, of the grain `grain_at` names.
std::string frame(int nx, int ny, int nz, const std::string& time, const std::function<int(int, int, int)>& grain_at) {
    // The time stands alone on the first line, then each point gives a count of 1, its grain and
    // the value 1.0, with k running fastest, then j, then i.
    std::string text = time + "\n";
    for (int i = 0; i < nx; ++i)
        for (int j = 0; j < ny; ++j)
            for (int k = 0; k < nz; ++k) text += "1 " + std::to_string(grain_at(i, j, k)) + " 1.0\n";
    return text;
}

// getline drops the newline, and text that ends in one yields no extra empty line, so the sizes
// checked below count real rows.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Gives the fewest significant digits that strtod reads back as exactly v, so an expected field
// can be compared as text. The loop ends at 17 because that many digits bring any finite double
// back.
std::string shortest(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", v);
    for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, v);
        if (std::strtod(text, nullptr) == v) break;
    }
    return text;
}

// A 6 x 6 plane (the single axis along j): two 2 x 2 squares, 5 and 7, in
// grain 8; square 5 is gone in the second frame.
std::string plane_frames() {
    // The squares take i and k of 0 to 1 and of 3 to 4. Row and column 2 part them on one side and
    // 5 on the other, so they never touch, even across the grid's edges.
    auto first = [](int i, int, int k) { return i < 2 && k < 2 ? 5 : i >= 3 && i < 5 && k >= 3 && k < 5 ? 7 : 8; };
    auto second = [](int i, int, int k) { return i >= 3 && i < 5 && k >= 3 && k < 5 ? 7 : 8; };
    return frame(6, 1, 6, "0", first) + frame(6, 1, 6, "10", second);
}

TEST(StudyOutputs, APlaneInGridUnits) {
    const std::string dir = scratch_dir();
    write_file(dir + "/frames.txt", plane_frames());
    // Only time 0 is a checkpoint, yet the files expected below have rows for both frames: the
    // study outputs do not follow the checkpoint list.
    const run_result r = run_headless_in(PROGRAM, dir,
                                         {"--grid", "6,1,6", "--checkpoints", "0", "--stats", "s.csv", "--grains",
                                          "g.csv", "--lifetimes", "l.csv", "--boundaries", "b.csv", "frames.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> stats = lines_of(read_file(dir + "/s.csv"));
    ASSERT_EQ(stats.size(), 3u);
    EXPECT_EQ(stats[0],
              "frame,time,grains,mean_area,mean_radius,max_area,boundary_fraction,mean_sum_sq,"
              "mean_grain_radius,radius_std,mean_neighbours");
    // Mean area 12, the circle of it; grains of 4, 4 and 28 points.
    const double r4 = std::sqrt(4 / M_PI), r28 = std::sqrt(28 / M_PI);
    // With radii of about 1.128, 1.128 and 2.985 the mean is about 1.747. That is not the
    // mean_radius column, which is the circle of the mean area 12, about 1.954.
    const double mean = (2 * r4 + r28) / 3;
    // The sum is divided by the 3 grains, not by 2, which gives about 0.875.
    const double spread = std::sqrt((2 * (r4 - mean) * (r4 - mean) + (r28 - mean) * (r28 - mean)) / 3);
    // With one entry of 1.0 at each point no point counts as boundary, and the mean sum of squares
    // is exactly 1.
    const std::string row1 = "1,0,3,12," + shortest(std::sqrt(12 / M_PI)) + ",28,0,1,";
    ASSERT_EQ(stats[1].substr(0, row1.size()), row1);
    double got_mean, got_spread, got_neighbours;
    // The last three columns are read back as numbers, since the order of summing may change their
    // last digits. The assertion stops the test before any unset variable is compared.
    ASSERT_EQ(std::sscanf(stats[1].c_str() + row1.size(), "%lf,%lf,%lf", &got_mean, &got_spread, &got_neighbours), 3);
    EXPECT_NEAR(got_mean, mean, 1e-14);
    EXPECT_NEAR(got_spread, spread, 1e-14);
    // Each square touches only the sea and the sea touches both: (1 + 1 + 2) / 3.
    EXPECT_NEAR(got_neighbours, 4.0 / 3, 1e-15);

    const std::vector<std::string> grains = lines_of(read_file(dir + "/g.csv"));
    // A header, three grains in the first frame and two in the second.
    ASSERT_EQ(grains.size(), 6u);
    EXPECT_EQ(grains[0], "frame,time,grain,area,radius,centroid_i,centroid_j,centroid_k,neighbours,boundary_edges");
    // Each square: a perimeter of 8 edges; the sea: 16, then 8.
    EXPECT_EQ(grains[1].substr(0, 8), "1,0,5,4,");
    // The search for a comma starts at the neighbour count, three characters from the end, so it
    // passes over the last comma and finds the one before. A two-digit edge count needs a start of
    // four instead. Square 5 lies in the grid's corner and has all 8 edges only because neighbours
    // are taken across the grid's edges.
    EXPECT_EQ(grains[1].substr(grains[1].rfind(',', grains[1].size() - 3)), ",1,8");
    EXPECT_EQ(grains[3].substr(grains[3].rfind(',', grains[3].size() - 4)), ",2,16");
    EXPECT_EQ(grains[5].substr(grains[5].rfind(',', grains[5].size() - 3)), ",1,8");

    // Grain 5 is marked vanished because its last frame is not the last one read. The sea grows
    // from 28 to 32 points as it takes the square over, and its last neighbour count is that of
    // the second frame.
    EXPECT_EQ(read_file(dir + "/l.csv"),
              "grain,first_frame,first_time,last_frame,last_time,vanished,largest_area,last_area,last_neighbours\n"
              "5,1,0,1,0,1,4,4,1\n"
              "7,1,0,2,10,0,4,4,1\n"
              "8,1,0,2,10,0,32,32,1\n");
    // A pair has one row per frame, lower grain first. Squares 5 and 7 do not touch and so have no
    // row.
    EXPECT_EQ(read_file(dir + "/b.csv"),
              "frame,time,grain_a,grain_b,length\n"
              "1,0,5,8,8\n1,0,7,8,8\n"
              "2,10,7,8,8\n");
}

TEST(StudyOutputs, APlaneInTheUnitsGiven) {
    const std::string dir = scratch_dir();
    write_file(dir + "/frames.txt", plane_frames());
    const run_result r = run_headless_in(
        PROGRAM, dir,
        {"--grid", "6,1,6", "--checkpoints", "0,10", "--spacing", "0.5", "--time-scale", "0.25", "--stats", "s.csv",
         "--grains", "g.csv", "--lifetimes", "l.csv", "--boundaries", "b.csv", "frames.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The snapshot and the time lines stay in frame-file units.
    EXPECT_EQ(r.out, "time 0.000000\ntime 10.000000\n");
    // These 16 bytes are the whole time line: 13 characters of number with a three-digit exponent,
    // a space, and CR LF.
    EXPECT_EQ(read_file(dir + "/grain_10.dat").substr(0, 16), "1.000000e+001 \r\n");
    const std::string units = "# units: length = grid spacings x 0.5, time = frame-file time x 0.25\n";
    const std::string stats = read_file(dir + "/s.csv");
    ASSERT_EQ(stats.substr(0, units.size()), units);
    const std::vector<std::string> rows = lines_of(stats);
    // The units line comes before the header, so every row sits one place later than in the test
    // above.
    ASSERT_EQ(rows.size(), 4u);
    // Areas x 0.25, lengths x 0.5, times x 0.25.
    const std::string row2 = "2,2.5,2,4.5," + shortest(std::sqrt(18 / M_PI) * 0.5) + ",8,0,1,";
    EXPECT_EQ(rows[3].substr(0, row2.size()), row2);
    // The squares' 4 points become 4 x 0.25 = 1 and the sea's 32 become 8, while frame numbers,
    // the vanished flag and neighbour counts stay unscaled.
    EXPECT_EQ(read_file(dir + "/l.csv"),
              units +
                  "grain,first_frame,first_time,last_frame,last_time,vanished,largest_area,last_area,last_neighbours\n"
                  "5,1,0,1,0,1,1,1,1\n"
                  "7,1,0,2,2.5,0,1,1,1\n"
                  "8,1,0,2,2.5,0,8,8,1\n");
    // Edges x 0.5.
    EXPECT_EQ(read_file(dir + "/b.csv"), units +
                                             "frame,time,grain_a,grain_b,length\n"
                                             "1,0,5,8,4\n1,0,7,8,4\n"
                                             "2,2.5,7,8,4\n");
    const std::vector<std::string> grains = lines_of(read_file(dir + "/g.csv"));
    ASSERT_EQ(grains.size(), 7u);
    // Square 7 centred on (3.5, 0, 3.5) grid spacings: 1.75 here.
    EXPECT_EQ(grains[6].substr(0, grains[6].find(',', 8)), "2,2.5,8,8");
    // This prefix is exactly 10 characters long, which is where the sscanf below starts reading at
    // the radius.
    EXPECT_EQ(grains[5].substr(0, 10), "2,2.5,7,1,");
    double radius, ci, cj, ck;
    unsigned neighbours, edges;
    ASSERT_EQ(std::sscanf(grains[5].c_str() + 10, "%lf,%lf,%lf,%lf,%u,%u", &radius, &ci, &cj, &ck, &neighbours, &edges),
              6)
        << grains[5];
    EXPECT_NEAR(radius, std::sqrt(4 / M_PI) * 0.5, 1e-15);
    // Points 3 and 4 average to 3.5, and 3.5 x 0.5 = 1.75. The j centroid is exactly 0 because the
    // plane has a single layer there.
    EXPECT_NEAR(ci, 1.75, 1e-12);
    EXPECT_EQ(cj, 0.0);
    EXPECT_NEAR(ck, 1.75, 1e-12);
    EXPECT_EQ(neighbours, 1u);
    EXPECT_EQ(edges, 8u);  // a count of edges, not a length
}

// A 2 x 2 x 2 cube of grain 2 in a 4^3 solid of grain 1.
TEST(StudyOutputs, ASolidsBoundaryInAreaUnits) {
    const std::string dir = scratch_dir();
    auto cube = [](int i, int j, int k) { return i < 2 && j < 2 && k < 2 ? 2 : 1; };
    // The second frame is all grain 1, so it adds no boundary row and leaves grain 1 with no
    // neighbours.
    write_file(dir + "/frames.txt", frame(4, 4, 4, "3", cube) + frame(4, 4, 4, "4", [](int, int, int) { return 1; }));
    const run_result plain = run_headless_in(PROGRAM, dir,
                                             {"--grid", "4", "--checkpoints", "3", "--lifetimes", "l.csv",
                                              "--boundaries", "b.csv", "frames.txt"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    // Six sides of 4 faces make 24, again counting across the grid's edges, as the cube sits in a
    // corner.
    EXPECT_EQ(read_file(dir + "/b.csv"), "frame,time,grain_a,grain_b,area\n1,3,1,2,24\n");
    EXPECT_EQ(read_file(dir + "/l.csv"),
              "grain,first_frame,first_time,last_frame,last_time,vanished,largest_volume,last_volume,"
              "last_neighbours\n"
              "1,1,3,2,4,0,64,64,0\n"
              "2,1,3,1,3,1,8,8,1\n");
    // Writes to the same names as the run before, so the new contents also show that existing
    // outputs are replaced. --spacing alone brings the units line, with time x 1.
    const run_result scaled = run_headless_in(PROGRAM, dir,
                                              {"--grid", "4", "--checkpoints", "3", "--spacing", "2", "--lifetimes",
                                               "l.csv", "--boundaries", "b.csv", "frames.txt"});
    ASSERT_EQ(scaled.status, 0) << scaled.err;
    const std::string units = "# units: length = grid spacings x 2, time = frame-file time x 1\n";
    // Spacing 2 makes each face 4, so 24 becomes 96; each point's volume becomes 8, so 64 becomes
    // 512 and 8 becomes 64.
    EXPECT_EQ(read_file(dir + "/b.csv"), units + "frame,time,grain_a,grain_b,area\n1,3,1,2,96\n");
    EXPECT_EQ(read_file(dir + "/l.csv"),
              units +
                  "grain,first_frame,first_time,last_frame,last_time,vanished,largest_volume,last_volume,"
                  "last_neighbours\n"
                  "1,1,3,2,4,0,512,512,0\n"
                  "2,1,3,1,3,1,64,64,1\n");
}

// --plot p.svg also writes p.fit.csv and p.faces.csv, named after the plot without its extension.
TEST(StudyOutputs, ThePlotsFitAndFaceCountsBesideIt) {
    const std::string dir = scratch_dir();
    write_file(dir + "/frames.txt", plane_frames());
    const run_result r = run_headless_in(PROGRAM, dir,
                                         {"--grid", "6,1,6", "--checkpoints", "0,10", "--plot", "p.svg", "frames.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Two frames are too few for an exponent; the fit starts at 10 / 5.
    EXPECT_EQ(read_file(dir + "/p.fit.csv"), "n,n_low,n_high,n_error,k,r0_n,r_squared,fit_from,frames\n,,,,,,,2,1\n");
    // Counts run from 0 to the largest found at that checkpoint, with a row even where no grain
    // has that count. At time 0, two of three grains have one neighbour; at 10, both do.
    EXPECT_EQ(read_file(dir + "/p.faces.csv"),
              "checkpoint_time,grains,neighbours,count,fraction\n"
              "0,3,0,0,0\n0,3,1,2,0.6666666666666666\n0,3,2,1,0.3333333333333333\n"
              "10,2,0,0,0\n10,2,1,2,1\n");
    // The closing tag shows that the drawing was written to its end; its contents are not
    // compared.
    const std::string svg = read_file(dir + "/p.svg");
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
}

TEST(StudyOutputs, OptionsAreChecked) {
    const std::string dir = scratch_dir();
    write_file(dir + "/frames.txt", plane_frames());
    // Covers values that do not parse or are out of range, an empty path, and outputs that would
    // land on the input or on each other, including a file whose name is derived from --plot.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--spacing", "0"}, "option '--spacing' needs a number above 0, not '0'"},
        {{"--time-scale", "-1"}, "option '--time-scale' needs a number above 0, not '-1'"},
        {{"--fit-from", "soon"}, "option '--fit-from' needs a number, not 'soon'"},
        {{"--lifetimes", ""}, "option '--lifetimes' needs a path"},
        {{"--boundaries", "frames.txt"}, "--boundaries 'frames.txt' is the frame file 'frames.txt'"},
        {{"--plot", "p.png", "--stats", "p.fit.csv"}, "the plot's fit file 'p.fit.csv' is also --stats 'p.fit.csv'"},
        {{"--lifetimes", "x.csv", "--boundaries", "x.csv"}, "--boundaries 'x.csv' is also --lifetimes 'x.csv'"},
    };
    // The grid and the frame file are valid in each run, so the case's own options are what gets
    // refused.
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--grid", "6,1,6"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("frames.txt");
        const run_result r = run_headless_in(PROGRAM, dir, args);
        EXPECT_EQ(r.status, 2) << c.err;
        // Only the first line of the error text is compared, so whatever follows it may change
        // freely.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "grainview: " + c.err);
    }
}

}  // namespace
