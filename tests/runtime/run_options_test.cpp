// The program on other simulations' output: another grid, another
// checkpoint list, an output directory, several frame files, standard
// input, progress for batch logs.
#include "platform/platform_png_reader.h"
#include "support/frame_text.h"
#include "support/subprocess.h"

#include "support/compress.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace test_support;

namespace {

// The tests run this binary as a child process and judge it by its exit status, its two output
// streams and the files it leaves. GRAINVIEW_BIN must be defined for the build as a string.
const std::string PROGRAM = GRAINVIEW_BIN;

struct grid {
    int nx, ny, nz;
    int points() const { return nx * ny * nz; }
};

// The value of point (i, j, k) in the fixtures: 0, 0.25, 0.5 or 0.75.
double fixture_value(int i, int j, int k) { return ((i + j + k) % 4) / 4.0; }

// A frame on grid g, one point per line, each with one entry.
std::string fixture_frame(const grid& g, const std::string& time) {
    // The time is copied as the caller spelled it, so "12.5" reaches the program as those
    // characters. It takes one line, which makes a frame 1 + points() lines long; the error
    // positions expected further down rest on that.
    std::string text = time + "\n";
    // k runs fastest and i slowest. The block expected in the non-cubic test is built with the
    // same nesting, so the two must change together.
    for (int i = 0; i < g.nx; ++i)
        for (int j = 0; j < g.ny; ++j)
            for (int k = 0; k < g.nz; ++k) {
                char line[64];
                // The fields are the number of entries, the entry's number (i + 1, so never 0) and
                // its value. Two decimals lose nothing because the fixture values are quarters.
                std::snprintf(line, sizeof line, "1 %d %.2f\n", i + 1, fixture_value(i, j, k));
                text += line;
            }
    return text;
}

// The program runs with dir as its working directory, so the tests pass relative names and then
// look for the results under dir. Input is what it reads from standard input, empty unless a test
// gives some.
run_result run_in(const std::string& dir, const std::vector<std::string>& args, const std::string& input = "") {
    return run_headless_in(PROGRAM, dir, args, input);
}

// A 12 x 8 x 5 grid: the block holds the 480 squares in point order, and
// the picture shows slice k = 0 with 12 cells across and 8 up.
TEST(RunGrid, NonCubicGridGivesItsSumsAndPicture) {
    // The three sides differ, so a mix-up of two axes changes the block or the picture; a cube
    // could hide it.
    const grid g{12, 8, 5};
    const std::string dir = scratch_dir();
    write_file(dir + "/frames.txt", fixture_frame(g, "0"));
    const run_result r = run_in(dir, {"--grid", "12,8,5", "--checkpoints", "0", "--png", ".", "frames.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "time 0.000000\n");
    EXPECT_EQ(r.err, "");

    // The squares of 0, 0.25, 0.5 and 0.75, in exponent form.
    const char* const square_text[] = {"0.000000e+000", "6.250000e-002", "2.500000e-001", "5.625000e-001"};
    // The time line ends in a space and CR LF, and the exponents have three digits. C's %e would
    // give 6.250000e-02, so these texts cannot be made with printf. With one entry per point, a
    // point's sum is just its value squared: 0.75 gives 5.625000e-001.
    std::string expected = "0.000000e+000 \r\n";
    for (int i = 0; i < g.nx; ++i)
        for (int j = 0; j < g.ny; ++j)
            for (int k = 0; k < g.nz; ++k) expected += std::string(square_text[(i + j + k) % 4]) + "  ";
    expected += "\r\n";
    EXPECT_EQ(read_file(dir + "/grain_0.dat"), expected);

    // Grey = trunc(255 v^4): 0, 0 (0.996), 15 (15.94), 80 (80.68).
    const int grey_of_value[] = {0, 0, 15, 80};
    const decoded_png png = read_png(dir + "/grain_0.png");
    ASSERT_TRUE(png.ok);
    // The size is asserted, not just expected, because the loop below indexes the pixels with a
    // fixed width of 400 and would read out of range in a smaller picture.
    ASSERT_EQ(png.width, 400);
    ASSERT_EQ(png.height, 400);
    for (int i = 0; i < g.nx; ++i)
        for (int j = 0; j < g.ny; ++j) {
            // The centre of cell (i, j): columns to the right, rows upwards.
            const int column = static_cast<int>(400.0 * (i + 0.5) / g.nx);
            // Row 0 is the top of the picture while j counts from the bottom, hence the
            // subtraction from 399. For j = 0 the centre is 400 * 0.5 / 8 = 25, so row 374; for j
            // = 7 it is 375, so row 24.
            const int row = 399 - static_cast<int>(400.0 * (j + 0.5) / g.ny);
            // The picture shows slice k = 0, so k drops out of the fixture's formula and (i + j) %
            // 4 picks the grey.
            const std::uint32_t grey = static_cast<std::uint32_t>(grey_of_value[(i + j) % 4]);
            // The three colour bytes must all equal the grey and the top byte must be 0. Only the
            // centre pixel of a cell is tested, so the check does not depend on how cell edges are
            // rounded.
            ASSERT_EQ(png.pixels[static_cast<std::size_t>(row) * 400 + column], grey | grey << 8 | grey << 16)
                << "cell " << i << ", " << j;
        }
}

TEST(RunGrid, FrameOfAnotherGridIsReportedWhereItEnds) {
    const std::string dir = scratch_dir();
    write_file(dir + "/frames.txt", fixture_frame(grid{12, 8, 5}, "0"));
    // The file holds 480 points but the grid asks for 12 * 8 * 6 = 576, so the data run out inside
    // the first frame.
    const run_result r = run_in(dir, {"--grid", "12,8,6", "frames.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "grainview: frames.txt:482:1: frame 1 is incomplete: the data end after point 480 of 576 (the file's "
              "frames hold 480 points: is --grid right?)\n");
    // Time 0 is on the default checkpoint list, so this frame would have been written had it been
    // complete. An incomplete frame must leave no snapshot.
    EXPECT_FALSE(file_exists(dir + "/grain_0.dat"));
}

// The cases below fill this struct by position, so a new or moved field means changing all of
// them.
struct schedule_case {
    // Becomes part of the test's name, so it must be unique and use only letters, digits and
    // underscores, as GoogleTest requires.
    const char* name;
    std::vector<std::string> args;
    // Frame times in file order, as text. They need not increase: one case goes from 20 back to
    // 10.
    std::vector<std::string> times;
    // snapshot file -> its blocks' time lines; no other grain_*.dat appears
    std::vector<std::pair<std::string, std::vector<std::string>>> files;
    // The whole of standard error, compared exactly; an empty string means the run must print no
    // warning.
    std::string err;
};

// Frame times first / 4, ..., last / 4 as the shortest text ("4.25").
std::vector<std::string> quarter_steps(int first, int last) {
    std::vector<std::string> times;
    for (int q = first; q <= last; ++q) {
        char text[32];
        // %g drops trailing zeros, so 16 gives "4" and 17 gives "4.25". It keeps six significant
        // digits, which is exact for quarters below 10000.
        std::snprintf(text, sizeof text, "%g", q / 4.0);
        times.push_back(text);
    }
    return times;
}

class CheckpointList : public ::testing::TestWithParam<schedule_case> {};

TEST_P(CheckpointList, TakesTheFirstFrameWithinTheToleranceInOrder) {
    const schedule_case& c = GetParam();
    // Only the times matter here, so the grid is small: 8 points a frame. The single number in
    // "--grid 2" stands for all three sides.
    const grid g{2, 2, 2};
    const std::string dir = scratch_dir();
    std::string frames;
    for (const std::string& t : c.times) frames += fixture_frame(g, t);
    write_file(dir + "/frames.txt", frames);
    std::vector<std::string> args = {"--grid", "2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("frames.txt");
    const run_result r = run_in(dir, args);
    // A checkpoint that is skipped or never reached is a warning and not a failure: all the cases
    // must exit with 0.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.err);
    std::vector<std::string> written;
    for (const auto& [file, times] : c.files) {
        EXPECT_EQ(block_times(dir + "/" + file), times) << file;
        written.push_back(file);
    }
    // The shell is needed to expand the pattern. When a case expects no snapshots, ls finds no
    // match, complains on standard error and leaves standard output empty, which equals the empty
    // expected listing.
    const run_result listing = run_program("/bin/sh", {{"-c", "ls grain_*.dat"}, "", dir});
    // The cases list their files by checkpoint, with grain_5.dat before grain_10.dat, but ls sorts
    // by name and puts grain_10.dat first.
    std::sort(written.begin(), written.end());
    std::string expected_listing;
    for (const std::string& f : written) expected_listing += f + "\n";
    EXPECT_EQ(listing.out, expected_listing);
}

// Without options the checkpoints are 0, 60, 100, 200 and 300 and the tolerance is 1. By default
// only the earliest checkpoint still open is compared with a frame, so one that no frame reaches
// blocks those after it; --nearest passes over it with a warning. In the first case, with
// tolerance 0.5, the frame at 0.3 is ignored because 0 is already taken, 12 takes 12.5 at a
// distance of exactly 0.5, and 29.4 misses 30 by 0.6. The function at the end names each test
// after its case.
INSTANTIATE_TEST_SUITE_P(
    Run, CheckpointList,
    ::testing::Values(
        // 12 lies at the tolerance exactly and comes first; 12.5 then finds
        // its checkpoint taken. Names keep the checkpoint as written.
        schedule_case{"ties_go_to_the_first_frame",
                      {"--checkpoints", "0,12.5,30", "--tolerance", "0.5"},
                      {"0", "0.3", "12", "12.5", "29.4", "40"},
                      {{"grain_0.dat", {"0.000000e+000 "}}, {"grain_12.5.dat", {"1.200000e+001 "}}},
                      "grainview: warning: checkpoint 12.5 took the frame at time 12, the first within the "
                      "tolerance, but the next frame, at time 12.5, is nearer to it; --nearest takes the nearest "
                      "frame\n"
                      "grainview: warning: checkpoint 30 was not reached; the last frame is at time 40\n"},
        // 20 is not pending when its frame comes: 10 holds it back.
        schedule_case{"a_checkpoint_not_reached_holds_back_the_rest",
                      {"--checkpoints=0,10,20"},
                      {"0", "20", "10", "15"},
                      {{"grain_0.dat", {"0.000000e+000 "}}, {"grain_10.dat", {"1.000000e+001 "}}},
                      "grainview: warning: frame times do not increase: frame 3 is at time 10, after time 20 of frame 2\n"
                      "grainview: warning: checkpoint 20 was not reached; the last frame is at time 15\n"},
        schedule_case{"frames_every_25_with_a_wider_list",
                      {"--checkpoints", "0,25,50,75"},
                      {"0", "25", "50", "75"},
                      {{"grain_0.dat", {"0.000000e+000 "}},
                       {"grain_25.dat", {"2.500000e+001 "}},
                       {"grain_50.dat", {"5.000000e+001 "}},
                       {"grain_75.dat", {"7.500000e+001 "}}},
                      ""},
        schedule_case{"a_late_start_writes_nothing_and_says_so",
                      {},
                      {"1000", "1100"},
                      {},
                      "grainview: warning: checkpoints 0, 60, 100, 200, 300 were not reached; the last frame is at "
                      "time 1100\n"},
        schedule_case{"quiet_runs_keep_the_warning_to_themselves", {"-q"}, {"1000"}, {}, ""},
        // Frames every 0.25: the first frame within 1 of 5 is 4, and 4.25 is
        // nearer; one warning for the run, though 10 fares the same.
        schedule_case{"the_default_rule_says_once_when_the_next_frame_is_nearer",
                      {"--checkpoints", "0,5,10"},
                      quarter_steps(0, 40),
                      {{"grain_0.dat", {"0.000000e+000 "}},
                       {"grain_5.dat", {"4.000000e+000 "}},
                       {"grain_10.dat", {"9.000000e+000 "}}},
                      "grainview: warning: checkpoint 5 took the frame at time 4, the first within the tolerance, "
                      "but the next frame, at time 4.25, is nearer to it; --nearest takes the nearest frame\n"},
        schedule_case{"the_nearest_rule_takes_the_frames_at_the_checkpoints",
                      {"--checkpoints", "0,5,10", "--nearest"},
                      quarter_steps(0, 40),
                      {{"grain_0.dat", {"0.000000e+000 "}},
                       {"grain_5.dat", {"5.000000e+000 "}},
                       {"grain_10.dat", {"1.000000e+001 "}}},
                      ""},
        // Frames 0, 2.5, ..., 25: no frame lies within 1 of 1, which the
        // default rule lets hold back every later checkpoint.
        schedule_case{"a_checkpoint_no_frame_reaches_holds_back_the_default_rule",
                      {"--checkpoints", "0,1,5,10,25"},
                      {"0", "2.5", "5", "7.5", "10", "12.5", "15", "17.5", "20", "22.5", "25"},
                      {{"grain_0.dat", {"0.000000e+000 "}}},
                      "grainview: warning: checkpoints 1, 5, 10, 25 were not reached; the last frame is at time 25\n"},
        schedule_case{"the_nearest_rule_skips_it_and_goes_on",
                      {"--checkpoints", "0,1,5,10,25", "--nearest"},
                      {"0", "2.5", "5", "7.5", "10", "12.5", "15", "17.5", "20", "22.5", "25"},
                      {{"grain_0.dat", {"0.000000e+000 "}},
                       {"grain_5.dat", {"5.000000e+000 "}},
                       {"grain_10.dat", {"1.000000e+001 "}},
                       {"grain_25.dat", {"2.500000e+001 "}}},
                      "grainview: warning: checkpoint 1 was skipped: no frame came within 1 of it before the frame "
                      "at time 2.5\n"},
        // Nearer on both sides: 4.6 beats 4.2 and 5.5; a tie keeps the
        // earlier frame (9.5 against 10.5), which leaves 10.5 to 11; 12 is
        // passed by 13.5; the last frame, held when the frames end, takes
        // its checkpoint.
        schedule_case{"the_nearest_of_each_window_ties_to_the_earlier_and_the_last_frame_counts",
                      {"--checkpoints", "5,10,11,12,20", "--nearest"},
                      {"4.2", "4.6", "5.5", "9.5", "10.5", "13.5", "19.7"},
                      {{"grain_5.dat", {"4.600000e+000 "}},
                       {"grain_10.dat", {"9.500000e+000 "}},
                       {"grain_11.dat", {"1.050000e+001 "}},
                       {"grain_20.dat", {"1.970000e+001 "}}},
                      "grainview: warning: checkpoint 12 was skipped: no frame came within 1 of it before the frame "
                      "at time 13.5\n"},
        schedule_case{"two_checkpoints_passed_at_once_make_one_line",
                      {"--checkpoints", "0,1,2,5", "--nearest"},
                      {"0", "5"},
                      {{"grain_0.dat", {"0.000000e+000 "}}, {"grain_5.dat", {"5.000000e+000 "}}},
                      "grainview: warning: checkpoints 1, 2 were skipped: no frame came within 1 of them before "
                      "the frame at time 5\n"},
        schedule_case{"quiet_nearest_runs_say_nothing",
                      {"--checkpoints", "0,1,5", "--nearest", "-q"},
                      {"0", "2.5", "5"},
                      {{"grain_0.dat", {"0.000000e+000 "}}, {"grain_5.dat", {"5.000000e+000 "}}},
                      ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Two frame files are one run: the same snapshots and console lines as their
// concatenation, and errors name the file they occur in.
TEST(RunInputs, TwoFrameFilesReadAsTheirConcatenation) {
    const grid g{3, 2, 2};
    const std::string dir = scratch_dir();
    const std::string first = fixture_frame(g, "0") + fixture_frame(g, "60");
    const std::string second = fixture_frame(g, "100") + fixture_frame(g, "200");
    write_file(dir + "/a.txt", first);
    write_file(dir + "/b.txt", second);
    write_file(dir + "/all.txt", first + second);
    // Separate output directories keep the two runs from writing the same snapshot names over each
    // other.
    ASSERT_EQ(mkdir((dir + "/split").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/whole").c_str(), 0755), 0);
    const run_result split = run_in(dir, {"--grid=3,2,2", "-o", "split", "--stats", "split.csv", "a.txt", "b.txt"});
    const run_result whole = run_in(dir, {"--grid=3,2,2", "-o", "whole", "--stats", "whole.csv", "all.txt"});
    ASSERT_EQ(split.status, 0) << split.err;
    ASSERT_EQ(whole.status, 0) << whole.err;
    // One console line appears for each snapshot, and all four times are default checkpoints.
    EXPECT_EQ(split.out, "time 0.000000\ntime 60.000000\ntime 100.000000\ntime 200.000000\n");
    EXPECT_EQ(split.out, whole.out);
    // The two runs are compared with each other and not with an empty string: 300 is on the
    // default list and no frame reaches it, so both have a warning to give.
    EXPECT_EQ(split.err, whole.err);
    for (const char* name : {"grain_0.dat", "grain_60.dat", "grain_100.dat", "grain_200.dat"}) {
        const std::string a = read_file(dir + "/split/" + name);
        // Two empty files would also compare equal, so the content is checked first.
        EXPECT_FALSE(a.empty()) << name;
        EXPECT_EQ(a, read_file(dir + "/whole/" + name)) << name;
    }
    // Equal files mean that the frame numbers run on from a.txt into b.txt and do not start again
    // at 1.
    EXPECT_EQ(read_file(dir + "/split.csv"), read_file(dir + "/whole.csv"));
    EXPECT_FALSE(file_exists(dir + "/grain_0.dat"));

    write_file(dir + "/bad.txt", fixture_frame(g, "100") + "200\n1 1 x\n");
    const run_result bad = run_in(dir, {"--grid=3,2,2", "-o", "bad", "a.txt", "bad.txt"});
    EXPECT_EQ(bad.status, 1);
    // The frame in its file and in the run, as the CSVs number it.
    EXPECT_EQ(bad.err,
              "grainview: bad.txt:15:5: frame 2 of 'bad.txt' (frame 4 of the run), point (0, 0, 0): expected an entry "
              "value, found 'x'\n");
    // The error does not undo earlier work: the snapshot of the good frame before it stays, with
    // its single block.
    EXPECT_EQ(block_times(dir + "/bad/grain_100.dat"), std::vector<std::string>{"1.000000e+002 "});
}

TEST(RunInputs, DashIsStandardInput) {
    const grid g{2, 3, 1};
    const std::string dir = scratch_dir();
    write_file(dir + "/first.txt", fixture_frame(g, "0"));
    // A dash may stand among named files and is read in its place in the list: time 0 comes from
    // first.txt, then 60 from standard input.
    const run_result r = run_in(dir, {"--grid", "2,3,1", "first.txt", "-"}, fixture_frame(g, "60"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "time 0.000000\ntime 60.000000\n");
    EXPECT_EQ(block_times(dir + "/grain_60.dat"), std::vector<std::string>{"6.000000e+001 "});

    const run_result bad = run_in(dir, {"--grid", "2,3,1", "-"}, "0\n1 1 x\n");
    EXPECT_EQ(bad.status, 1);
    // Standard input appears as <stdin> in messages. With a single input the frame has one number,
    // so the message lacks the "of the run" part seen with two files.
    EXPECT_EQ(bad.err, "grainview: <stdin>:2:5: frame 1, point (0, 0, 0): expected an entry value, found 'x'\n");
}

// Standard input is told compressed or plain by its first bytes, as a named
// file is; a damaged stream is one message naming it.
TEST(RunInputs, StandardInputMayBeCompressed) {
    const grid g{2, 3, 1};
    const std::string dir = scratch_dir();
    const std::string text = fixture_frame(g, "0") + fixture_frame(g, "60");
    // The uncompressed run is the reference for the compressed ones below.
    const run_result plain = run_in(dir, {"--grid", "2,3,1", "-o", "plain", "-"}, text);
    ASSERT_EQ(plain.status, 0) << plain.err;
    const std::string expected = read_file(dir + "/plain/grain_60.dat");
    EXPECT_EQ(block_times(dir + "/plain/grain_60.dat"), std::vector<std::string>{"6.000000e+001 "});
    // The name also serves as the output directory, so the forms do not overwrite each other's
    // snapshots.
    const struct {
        const char* name;
        std::string bytes;
    } forms[] = {{"gzip", test_support::gzip(text)}, {"zstd", test_support::zstd(text)}};
    for (const auto& f : forms) {
        const run_result r = run_in(dir, {"--grid", "2,3,1", "-o", f.name, "-"}, f.bytes);
        ASSERT_EQ(r.status, 0) << f.name << ": " << r.err;
        EXPECT_EQ(r.out, plain.out) << f.name;
        EXPECT_EQ(read_file(dir + "/" + f.name + "/grain_0.dat"), read_file(dir + "/plain/grain_0.dat")) << f.name;
        EXPECT_EQ(read_file(dir + "/" + f.name + "/grain_60.dat"), expected) << f.name;
        // A gzip stream ends in an 8-byte trailer, so dropping 9 bytes also cuts into the
        // compressed data. The stream must be at least 9 bytes long, or the unsigned subtraction
        // wraps and substr returns it whole.
        const run_result cut =
            run_in(dir, {"--grid", "2,3,1", "-o", "cut", "-"}, f.bytes.substr(0, f.bytes.size() - 9));
        EXPECT_EQ(cut.status, 1) << f.name;
        // The wording is left open; the test fixes only that the message names the input and,
        // below, that it is a single line.
        EXPECT_NE(cut.err.find("<stdin>"), std::string::npos) << f.name << ": " << cut.err;
        EXPECT_EQ(std::count(cut.err.begin(), cut.err.end(), '\n'), 1) << f.name << ": " << cut.err;
    }
}

TEST(RunOutputs, OutputDirectoryIsMadeAndTheOtherPathsStayAsGiven) {
    const grid g{2, 2, 2};
    const std::string dir = scratch_dir();
    write_file(dir + "/frames.txt", fixture_frame(g, "0"));
    // Neither runs nor runs/a is created here, so the program has to make both levels. The
    // pictures and the statistics are still placed relative to the working directory, not under
    // runs/a.
    const run_result r =
        run_in(dir, {"--grid", "2", "--output-dir=runs/a", "--png", "pics", "--stats", "s.csv", "frames.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(file_exists(dir + "/runs/a/grain_0.dat"));
    EXPECT_FALSE(file_exists(dir + "/grain_0.dat"));
    EXPECT_TRUE(file_exists(dir + "/pics/grain_0.png"));
    EXPECT_TRUE(file_exists(dir + "/s.csv"));
}

// Bad paths: one line, exit 2, nothing written.
TEST(RunOutputs, BadPathsAreUsageErrors) {
    const grid g{2, 2, 2};
    const std::string dir = scratch_dir();
    write_file(dir + "/frames.txt", fixture_frame(g, "0"));
    write_file(dir + "/plain", "x");
    // The link's target is relative to the directory holding the link, so it leads to frames.txt.
    // The case using it shows that repeats are found by the file reached, not by the spelling,
    // while the message quotes the name as given.
    ASSERT_EQ(symlink("frames.txt", (dir + "/link.txt").c_str()), 0);
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-o", "plain", "frames.txt"}, "grainview: output directory 'plain' is not a directory\n"},
        {{"frames.txt", "frames.txt"}, "grainview: frame file 'frames.txt' is named twice\n"},
        {{"frames.txt", "link.txt"}, "grainview: frame file 'link.txt' is named twice\n"},
        {{"-", "-"}, "grainview: standard input is named twice as a frame file\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--grid", "2"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const run_result r = run_in(dir, args);
        // Status 2 marks a command line that was refused; faults in the frame data give 1 in the
        // tests above.
        EXPECT_EQ(r.status, 2) << c.err;
        EXPECT_EQ(r.err, c.err);
        // frames.txt holds a frame at checkpoint 0, so a run that began its work before checking
        // the paths could leave this file behind.
        EXPECT_FALSE(file_exists(dir + "/grain_0.dat")) << c.err;
    }
}

TEST(RunProgress, PlainLinesAtTheIntervalAndNoneWhenQuiet) {
    const grid g{4, 4, 4};
    const std::string dir = scratch_dir();
    std::string frames;
    for (int f = 0; f < 200; ++f) frames += fixture_frame(g, std::to_string(f));
    write_file(dir + "/frames.txt", frames);
    // The interval is so short that it has practically always passed. The list is cut to 0 because
    // the default one would put checkpoint warnings on standard error, such as for 300, and the
    // loop below accepts only progress lines.
    const run_result r = run_in(dir, {"--grid", "4", "--checkpoints", "0", "--progress", "0.000001", "frames.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Every line a plain one naming the frame, its time and the bytes read.
    std::size_t lines = 0;
    for (std::size_t at = 0; at < r.err.size(); ++lines) {
        const std::size_t end = r.err.find('\n', at);
        const std::string line = r.err.substr(at, end - at);
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(line.rfind("grainview: frame ", 0), 0u) << line;
        EXPECT_NE(line.find(" MB read, "), std::string::npos) << line;
        // A carriage return would mean a line redrawn in place, which clutters a log file.
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
        at = end + 1;
    }
    // The number of lines depends on timing, so the bound is loose: more than 10 for 200 frames.
    EXPECT_GT(lines, 10u);
    // Frames count from 1 and times from 0, so the last is frame 200 at time 199. A frame is 64
    // lines of 9 bytes plus its time line, about 116 kB for the whole file, which shows as 0 MB.
    EXPECT_NE(r.err.find("grainview: frame 200, time 199, 0 of 0 MB read, "), std::string::npos) << r.err;

    // The same run with -q added: it must silence progress even though --progress asks for it.
    const run_result quiet =
        run_in(dir, {"-q", "--grid", "4", "--checkpoints", "0", "--progress", "0.000001", "frames.txt"});
    ASSERT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
}

}  // namespace
