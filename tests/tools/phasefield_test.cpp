// The phase-field grain-growth tool: its frame text, its determinism, its
// command line, the grain figures, and the physics of normal grain growth
// on small grids.
#include "core/worker_pool.h"
#include "tools/phasefield/grain_analysis.h"
#include "tools/phasefield/phasefield.h"
#include "support/subprocess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace phasefield;

namespace {

// Joins the writer's pieces in order into one string, so the tests see the whole frame however it
// was divided up.
std::string frame_text(const simulation& sim, double time, number_form form, worker_pool& pool) {
    frame_writer writer(pool);
    writer.format(sim, time, form);
    std::string text;
    for (int p = 0; p < writer.pieces(); ++p) text += writer.piece(p);
    return text;
}

// The newline at the end of the text adds no empty last line, so a frame splits into exactly one
// time line plus one line per point.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// One point's line taken apart. The count is what the line claims and the vectors are what it
// holds, kept separate so that a test can compare the two. An empty line leaves the count at -1,
// which no vector size can match.
struct parsed_line {
    int count = -1;
    std::vector<long> ids;
    std::vector<double> values;
    std::vector<std::string> value_texts;
    bool trailing = false;  // anything left after the pairs
};

parsed_line parse_line(const std::string& line) {
    parsed_line parsed;
    std::istringstream in(line);
    in >> parsed.count;
    long id;
    std::string value;
    // The value is read as a word and converted afterwards, which keeps its exact spelling for
    // comparison with format_value.
    while (in >> id >> value) {
        parsed.ids.push_back(id);
        parsed.value_texts.push_back(value);
        parsed.values.push_back(std::strtod(value.c_str(), nullptr));
    }
    // The loop ends at the end of the line or at a word that is no number where an id is due. Only
    // the second leaves eof unset and counts as trailing text.
    parsed.trailing = !in.eof();
    return parsed;
}

// Labels of a frame read back from its text, as the post-processor sees it.
std::vector<std::int32_t> labels_from_text(const std::string& text, int points) {
    const char* cursor = text.data();
    double time = 0.0;
    std::vector<std::int32_t> labels;
    std::string error;
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(read_frame_labels(cursor, text.data() + text.size(), points, time, labels, error)) << error;
    return labels;
}

model_parameters growth_parameters() {
    model_parameters p;  // the defaults of the program
    return p;
}

}  // namespace

// --- number text ---------------------------------------------------------

TEST(PhasefieldNumbers, EachFormWritesWhatItNames) {
    char text[64];
    // The result is the text's length without the terminator: 5.000000e-01 has 12 characters.
    // Checking it first keeps a wrong length from being followed by a misleading text comparison.
    ASSERT_EQ(format_value(0.5, number_form::exponent, text), 12);
    EXPECT_EQ(std::string(text), "5.000000e-01");
    ASSERT_EQ(format_value(0.5, number_form::fixed, text), 8);
    EXPECT_EQ(std::string(text), "0.500000");
    ASSERT_EQ(format_value(0.5, number_form::general, text), 3);
    EXPECT_EQ(std::string(text), "0.5");
    // A decimal exponent of -4 is still written out in full, as under printf's %g, so 1.25e-4
    // becomes the 8 characters of 0.000125.
    ASSERT_EQ(format_value(1.25e-4, number_form::general, text), 8);
    EXPECT_EQ(std::string(text), "0.000125");
}

TEST(PhasefieldNumbers, ValuesThatPrintAsZeroAreLeftOut) {
    char text[64];
    // The fixed form has six decimals, so 4e-7 rounds to 0.000000 and counts as zero, while 6e-7
    // further down rounds up to 0.000001. The return value 0 tells the caller to leave the entry
    // out.
    EXPECT_EQ(format_value(4e-7, number_form::fixed, text), 0);
    EXPECT_EQ(format_value(0.0, number_form::exponent, text), 0);
    EXPECT_EQ(format_value(0.0, number_form::general, text), 0);
    EXPECT_EQ(format_value(-0.0, number_form::fixed, text), 0);
    // Small but not zero in its text.
    EXPECT_GT(format_value(4e-7, number_form::exponent, text), 0);
    EXPECT_GT(format_value(4e-7, number_form::general, text), 0);
    EXPECT_GT(format_value(6e-7, number_form::fixed, text), 0);
    EXPECT_EQ(std::string(text), "0.000001");
}

// --- frames --------------------------------------------------------------

TEST(PhasefieldFrames, VoronoiStartHasOneFullEntryAPoint) {
    worker_pool pool;
    pool.set_threads(2);
    const grid_size grid{12, 10, 8};
    simulation sim(grid, growth_parameters(), 25, 7, pool);
    std::set<int> ids;
    for (int p = 0; p < grid.points(); ++p) {
        // ASSERT, since the lines below read entry 0. Ids start at 1 and end at the number of
        // grains, here 25 seeds on 12 * 10 * 8 = 960 points.
        ASSERT_EQ(sim.count(p), 1);
        EXPECT_EQ(sim.values(p)[0], 1.0);
        EXPECT_GE(sim.ids(p)[0], 1);
        EXPECT_LE(sim.ids(p)[0], 25);
        ids.insert(sim.ids(p)[0]);
    }
    EXPECT_GT(ids.size(), 15u);  // most seeds own points
}

TEST(PhasefieldFrames, LinesHoldWhatTheyCountInEveryForm) {
    worker_pool pool;
    pool.set_threads(3);
    const grid_size grid{30, 8, 6};
    model_parameters parameters = growth_parameters();
    parameters.threshold = 1e-9;  // keeps tails too small for the %f text
    simulation sim(grid, parameters, 3, 3, pool);
    // The start has a single entry of 1.0 at each point. The steps spread the grain borders, which
    // gives the points with several entries and the tiny tails that the checks below depend on.
    for (int s = 0; s < 30; ++s) sim.step();
    ASSERT_TRUE(sim.stable());

    for (number_form form : {number_form::exponent, number_form::fixed, number_form::general}) {
        const std::vector<std::string> lines = split_lines(frame_text(sim, 3, form, pool));
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(grid.points()) + 1);
        EXPECT_EQ(lines[0], "3");
        long dropped = 0, written = 0;
        for (int p = 0; p < grid.points(); ++p) {
            const parsed_line line = parse_line(lines[p + 1]);
            ASSERT_EQ(line.count, static_cast<int>(line.ids.size())) << lines[p + 1];
            ASSERT_FALSE(line.trailing) << lines[p + 1];
            ASSERT_LE(line.count, MAX_ENTRIES);
            for (int e = 0; e < line.count; ++e) {
                EXPECT_NE(line.values[e], 0.0) << lines[p + 1];
                if (e > 0) {
                    // Strictly rising ids also rule out the same grain appearing twice at one
                    // point.
                    EXPECT_LT(line.ids[e - 1], line.ids[e]);
                }
            }
            // Every entry of the field is written unless its text is zero,
            // and then it is the value's own text that reads back.
            int e = 0;
            // Walks the stored entries with s and the written ones with e. An entry whose text is
            // zero advances only s, so each remaining pair must match in id and in spelling. The
            // ASSERT on e guards the indexing after it.
            for (int s = 0; s < sim.count(p); ++s) {
                char text[64];
                if (format_value(sim.values(p)[s], form, text) == 0) {
                    ++dropped;
                    continue;
                }
                ASSERT_LT(e, line.count);
                EXPECT_EQ(line.ids[e], sim.ids(p)[s]);
                EXPECT_EQ(line.value_texts[e], std::string(text));
                ++e;
                ++written;
            }
            // Nothing may be left on the line that the field does not hold.
            EXPECT_EQ(e, line.count);
        }
        // More entries than points means that at least one point wrote several, so the loop above
        // has not merely checked single-entry lines.
        EXPECT_GT(written, grid.points());
        if (form == number_form::fixed) {
            EXPECT_GT(dropped, 0);  // the tails below 5e-7 are left out
        } else {
            // These two forms keep the leading digits of a number however small it is, so a
            // nonzero value never prints as zero.
            EXPECT_EQ(dropped, 0);
        }
    }
}

TEST(PhasefieldFrames, SameFramesForAnyThreadCount) {
    const grid_size grid{16, 18, 20};
    std::string first;
    // The run with one thread sets the reference text, and the runs with 2 and 5 threads must
    // match it byte for byte after 60 steps. That covers both the stepping and the formatting, as
    // both use the same pool.
    for (int threads : {1, 2, 5}) {
        worker_pool pool;
        pool.set_threads(threads);
        simulation sim(grid, growth_parameters(), 60, 11, pool);
        for (int s = 0; s < 60; ++s) sim.step();
        const std::string text = frame_text(sim, 12, number_form::exponent, pool);
        // The texts are compared inside EXPECT_TRUE because EXPECT_EQ would print both frames, 16
        // * 18 * 20 = 5760 points each, on a mismatch.
        if (first.empty())
            first = text;
        else
            EXPECT_TRUE(text == first) << "threads " << threads;
    }
    worker_pool pool;
    // Same setup with seed 12 instead of 11. Its frame has to differ, otherwise the equality above
    // would also hold for a model that ignores its seed.
    simulation other(grid, growth_parameters(), 60, 12, pool);
    for (int s = 0; s < 60; ++s) other.step();
    EXPECT_FALSE(frame_text(other, 12, number_form::exponent, pool) == first);
}

TEST(PhasefieldFrames, TooLongAStepIsCaught) {
    worker_pool pool;
    model_parameters parameters = growth_parameters();
    parameters.dt = 5.0;
    simulation sim(grid_size{8, 8, 8}, parameters, 6, 1, pool);
    // Stops at the first unstable state and gives up after 50 steps, so a model that never notices
    // fails the check below instead of looping on.
    for (int s = 0; s < 50 && sim.stable(); ++s) sim.step();
    EXPECT_FALSE(sim.stable());
}

// --- command line --------------------------------------------------------

namespace {

// Puts a program name in front, because parse_run_args takes its arguments in the form main gets
// them. The vector is passed by value, so the insertion does not touch the caller's list.
bool parse(std::vector<const char*> args, run_options& options, std::string& error) {
    args.insert(args.begin(), "phasefield");
    return parse_run_args(static_cast<int>(args.size()), args.data(), options, error);
}

}  // namespace

TEST(PhasefieldOptions, DefaultsGiveTheCheckpointTimesAsWholeSteps) {
    run_options options;
    std::string error;
    ASSERT_TRUE(parse({}, options, error)) << error;
    EXPECT_EQ(options.grid.nx, 64);
    // 64 * 64 * 64 = 262144, so the default grid is a cube.
    EXPECT_EQ(options.grid.points(), 262144);
    EXPECT_EQ(options.output_path, "-");
    EXPECT_EQ(options.form, number_form::exponent);
    std::vector<long> steps;
    ASSERT_TRUE(output_steps(options, steps, error)) << error;
    for (double checkpoint : {0.0, 60.0, 100.0, 200.0, 300.0})
        EXPECT_NE(std::find(options.times.begin(), options.times.end(), checkpoint), options.times.end()) << checkpoint;
    // Each output time must be its step number times dt. DOUBLE_EQ allows for the rounding of that
    // product, which need not land on the very same double.
    for (std::size_t f = 0; f < steps.size(); ++f) EXPECT_DOUBLE_EQ(steps[f] * options.parameters.dt, options.times[f]);
}

TEST(PhasefieldOptions, EveryOptionIsRead) {
    run_options o;
    std::string error;
    ASSERT_TRUE(parse({"--grid", "8,16,32",  "--grains",   "40",        "--seed",  "9",        "--dt",
                       "0.05",   "--times",  "0,0.5,2",    "--threads", "3",       "--format", "g",
                       "-o",     "out.txt",  "--mobility", "0.7",       "--kappa", "0.8",      "--threshold",
                       "1e-3",   "--report", "--fit-from", "1"},
                      o, error))
        << error;
    EXPECT_EQ(o.grid.nx, 8);
    EXPECT_EQ(o.grid.ny, 16);
    EXPECT_EQ(o.grid.nz, 32);
    EXPECT_EQ(o.grains, 40);
    EXPECT_EQ(o.seed, 9u);
    // Exact comparison is intended: the option's text must give the same double as the literal in
    // the source.
    EXPECT_EQ(o.parameters.dt, 0.05);
    EXPECT_EQ(o.times, (std::vector<double>{0, 0.5, 2}));
    EXPECT_EQ(o.threads, 3);
    EXPECT_EQ(o.form, number_form::general);
    EXPECT_EQ(o.output_path, "out.txt");
    EXPECT_EQ(o.parameters.mobility, 0.7);
    EXPECT_EQ(o.parameters.kappa, 0.8);
    EXPECT_EQ(o.parameters.threshold, 1e-3);
    EXPECT_TRUE(o.report);
    EXPECT_EQ(o.fit_from, 1.0);

    // A single grid number means a cube, 20 * 20 * 20 = 8000 points. The interval form starts at 0
    // and includes the end: 2.5 up to 10 gives five times.
    run_options even;
    ASSERT_TRUE(parse({"--grid", "20", "--every", "2.5", "--end", "10", "--format", "f"}, even, error));
    EXPECT_EQ(even.grid.points(), 8000);
    EXPECT_EQ(even.times, (std::vector<double>{0, 2.5, 5, 7.5, 10}));
    EXPECT_EQ(even.form, number_form::fixed);
}

TEST(PhasefieldOptions, BadCommandLinesAreRefused) {
    // Besides malformed or out-of-range values, the list has an option without its value, two ways
    // of giving the times at once, and 9 grains on a grid of only 2 * 2 * 2 = 8 points.
    const std::vector<std::vector<const char*>> bad = {{"--grid", "8,16"},
                                                       {"--grid", "0"},
                                                       {"--grid", "8,8,8,8"},
                                                       {"--grains", "0"},
                                                       {"--dt", "0"},
                                                       {"--dt", "-1"},
                                                       {"--format", "x"},
                                                       {"--times", "1,,2"},
                                                       {"--times", "-1"},
                                                       {"--threads", "-2"},
                                                       {"--bogus"},
                                                       {"--seed"},
                                                       {"--times", "0,1", "--every", "1"},
                                                       {"--grid", "2", "--grains", "9"}};
    for (const auto& args : bad) {
        // Fresh for each case, so a message left by an earlier case cannot satisfy the check that
        // error is not empty.
        run_options options;
        std::string error;
        EXPECT_FALSE(parse(args, options, error)) << args[0];
        EXPECT_FALSE(error.empty());
    }
}

TEST(PhasefieldOptions, TimesMustBeWholeStepsAndIncrease) {
    run_options options;
    std::string error;
    std::vector<long> steps;
    // With dt 0.25 the times 0, 0.75 and 60 are steps 0, 3 and 240.
    ASSERT_TRUE(parse({"--dt", "0.25", "--times", "0,0.75,60"}, options, error));
    ASSERT_TRUE(output_steps(options, steps, error)) << error;
    EXPECT_EQ(steps, (std::vector<long>{0, 3, 240}));
    // 0.3 / 0.25 = 1.2 is not a whole step. The parser accepts the list, since it is output_steps
    // that checks times against dt.
    ASSERT_TRUE(parse({"--dt", "0.25", "--times", "0,0.3"}, options, error));
    EXPECT_FALSE(output_steps(options, steps, error));
    // Steps 4 and 2 are both whole, so only the falling order is left to refuse.
    ASSERT_TRUE(parse({"--dt", "0.25", "--times", "1,0.5"}, options, error));
    EXPECT_FALSE(output_steps(options, steps, error));
}

// --- the program ---------------------------------------------------------

namespace {

struct program_result {
    int status = -1;
    std::string errors;
};

program_result run_program(const std::string& arguments) {
    // A directory of its own: tests run at the same time in separate processes.
    const test_support::scratch_directory scratch;
    const std::string errors_path = scratch.path() + "/errors.txt";
    // The arguments go through the shell unquoted, which lets a caller add a redirection of
    // standard output. Standard error goes to a file so that it can be checked separately.
    const std::string command = std::string(PHASEFIELD_PATH) + " " + arguments + " 2>" + errors_path;
    program_result result;
    const int raw = std::system(command.c_str());
    // A run that did not exit normally gives -1, which matches neither 0 nor 1 in the tests.
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::ifstream in(errors_path);
    result.errors.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::remove(errors_path.c_str());
    return result;
}

}  // namespace

TEST(PhasefieldProgram, WritesTheFramesAskedFor) {
    const test_support::scratch_directory scratch;
    const std::string path = scratch.path() + "/frames.txt";
    const program_result r =
        run_program("--grid 6,5,4 --grains 5 --dt 0.1 --times 0,0.5,1 --format g --threads 2 -o " + path);
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.errors, "");
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    const std::vector<std::string> lines = split_lines(text);
    ASSERT_EQ(lines.size(), 3u * (120 + 1));
    EXPECT_EQ(lines[0], "0");
    EXPECT_EQ(lines[121], "0.5");
    EXPECT_EQ(lines[242], "1");
    // At time 0 each point has one full entry, and 1.0 in the general form is just 1.
    EXPECT_EQ(parse_line(lines[1]).value_texts.at(0), "1");
}

TEST(PhasefieldProgram, WriteFailuresEndTheRunWithOneLine) {
    // Covers a named file, standard output by default and standard output asked for with "-". On
    // Linux /dev/full accepts the open and fails each write for lack of space, so it is the write
    // error that gets tested.
    for (const std::string target : {"-o /dev/full", "> /dev/full", "-o - > /dev/full"}) {
        const program_result r = run_program("--grid 16 --grains 8 --dt 0.05 --times 0,0.1 " + target);
        EXPECT_EQ(r.status, 1) << target;
        // rfind with position 0 can match only at the start, so this checks the prefix. The
        // newline count then makes sure that the failure is reported once, though two frames were
        // asked for.
        EXPECT_EQ(r.errors.rfind("phasefield: cannot write ", 0), 0u) << r.errors;
        EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), '\n'), 1) << r.errors;
    }
    // Here the directory is absent, so the open itself fails and a different message is expected.
    const program_result r = run_program("--grid 4 --grains 4 --times 0 -o /nonexistent/dir/frames.txt");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errors.rfind("phasefield: cannot open ", 0), 0u) << r.errors;
}

// --- grain figures -------------------------------------------------------

TEST(PhasefieldAnalysis, TwoSlabsTouchEachOtherOnly) {
    const grid_size grid{4, 4, 4};
    std::vector<std::int32_t> labels(64);
    // The index runs fastest in k and slowest in i, 16 points per layer of i, so p < 32 is the
    // first two layers.
    for (int p = 0; p < 64; ++p) labels[p] = p < 32 ? 5 : 9;  // i < 2 and i >= 2
    const grain_figures f = measure_grains(labels, grid);
    EXPECT_EQ(f.grains, 2);
    // The slabs meet in the middle and again across the periodic edge, yet each has one neighbour:
    // the figure counts different grains, not contacts.
    EXPECT_DOUBLE_EQ(f.mean_faces, 1.0);
    // The radius is that of a sphere with the grain's volume. 32 points give about 1.97.
    EXPECT_NEAR(f.mean_radius, std::cbrt(3.0 * 32 / (4.0 * M_PI)), 1e-12);
    EXPECT_DOUBLE_EQ(f.max_relative_radius, 1.0);
}

TEST(PhasefieldAnalysis, NeighboursAcrossThePeriodicEdgeAndVolumes) {
    // Three slabs along k: 0 | 1 2 | 3 4 5 6 7, and the last meets the first
    // across the edge, so every grain has two neighbours.
    const grid_size grid{2, 2, 8};
    std::vector<std::int32_t> labels(32);
    for (int p = 0; p < 32; ++p) {
        // Each layer of k has 2 * 2 = 4 points, so the three grains have volumes 4, 8 and 20.
        const int k = p % 8;
        labels[p] = k == 0 ? 1 : k < 3 ? 2 : 3;
    }
    const grain_figures f = measure_grains(labels, grid);
    EXPECT_EQ(f.grains, 3);
    EXPECT_DOUBLE_EQ(f.mean_faces, 2.0);
    const double r1 = std::cbrt(3.0 * 4 / (4 * M_PI)), r2 = std::cbrt(3.0 * 8 / (4 * M_PI)),
                 r3 = std::cbrt(3.0 * 20 / (4 * M_PI));
    // The radii are about 0.985, 1.241 and 1.684 with mean 1.303. It is the mean of the radii, not
    // the radius of the mean volume.
    const double mean = (r1 + r2 + r3) / 3;
    EXPECT_NEAR(f.mean_radius, mean, 1e-12);
    ASSERT_EQ(f.relative_radii.size(), 3u);
    EXPECT_NEAR(f.relative_radii[0], r1 / mean, 1e-12);
    EXPECT_NEAR(f.max_relative_radius, r3 / mean, 1e-12);
    const std::vector<double> h = radius_histogram(f.relative_radii, 0.5, 4);
    // The relative radii are about 0.76, 0.95 and 1.29. None belongs in bin 0, so the fractions in
    // the other three bins add up to 1.
    EXPECT_DOUBLE_EQ(h[1] + h[2] + h[3], 1.0);
}

TEST(PhasefieldAnalysis, FrameTextLabelsTakeTheLargestEntryAndTheLowerSlotOnATie) {
    // Point by point: 0.75 beats 0.25 and gives 3, no entries give 0, 5e-1 and 0.5 tie so the
    // first listed, 4, wins, and the last gives 6.
    const std::string text = "2.5\n2 7 0.25 3 0.75\n0\n2 4 5e-1 8 0.5\n1 6 1\n";
    const char* cursor = text.data();
    double time = 0;
    std::vector<std::int32_t> labels;
    std::string error;
    ASSERT_TRUE(read_frame_labels(cursor, text.data() + text.size(), 4, time, labels, error)) << error;
    EXPECT_EQ(time, 2.5);
    EXPECT_EQ(labels, (std::vector<std::int32_t>{3, 0, 4, 6}));
    // The reader moves the cursor, so it goes back to the start. Asking for 5 points of a text
    // with 4 must fail.
    cursor = text.data();
    EXPECT_FALSE(read_frame_labels(cursor, text.data() + text.size(), 5, time, labels, error));
}

TEST(PhasefieldAnalysis, GrowthFitFindsTheExponent) {
    std::vector<double> t, square, cube;
    // Exact curves with both radii equal to 3 at t = 50: R^2 = 9 + 0.2 (t - 50) and R^3 = 27 + 1.5
    // (t - 50). The fit has to return the power as n and the slope as k, from times that do not
    // start at 0.
    for (int s = 0; s <= 20; ++s) {
        t.push_back(50 + 10.0 * s);
        square.push_back(std::sqrt(9.0 + 0.2 * 10.0 * s));
        cube.push_back(std::cbrt(27.0 + 1.5 * 10.0 * s));
    }
    const growth_fit two = fit_growth(t, square);
    EXPECT_NEAR(two.n, 2.0, 0.002);
    EXPECT_NEAR(two.k, 0.2, 0.001);
    const growth_fit three = fit_growth(t, cube);
    EXPECT_NEAR(three.n, 3.0, 0.002);
    EXPECT_NEAR(three.k, 1.5, 0.01);
}

// --- the physics of normal grain growth ----------------------------------

namespace {

// The two vectors run in parallel: figures[f] was measured at times[f].
struct growth_series {
    std::vector<double> times;
    std::vector<grain_figures> figures;
};

// Runs the model and measures every `every` time units up to `end`, from
// the frame text as the post-processor reads it.
growth_series grow(grid_size grid, int grains, std::uint64_t seed, double every, double end) {
    worker_pool pool;
    pool.set_threads(4);
    const model_parameters parameters = growth_parameters();
    simulation sim(grid, parameters, grains, seed, pool);
    growth_series series;
    // Rounded, because the division can land just beside the whole number of steps.
    const long steps_per_sample = std::lround(every / parameters.dt);
    for (long sample = 0;; ++sample) {
        // Multiplying instead of adding up keeps rounding errors from growing. The small slack
        // below lets the sample at the end time itself through: 5 up to 150 gives 31 samples, with
        // 0 included.
        const double time = sample * every;
        if (time > end + 1e-9) break;
        while (sim.steps_done() < sample * steps_per_sample) sim.step();
        EXPECT_TRUE(sim.stable());
        const std::string text = frame_text(sim, time, number_form::exponent, pool);
        series.times.push_back(time);
        series.figures.push_back(measure_grains(labels_from_text(text, grid.points()), grid));
    }
    return series;
}

}  // namespace

TEST(PhasefieldGrowth, SmallGridGrainsOnlyEverGrowFewer) {
    const grid_size grid{24, 24, 24};
    const growth_series s = grow(grid, 110, 5, 5.0, 150.0);
    for (std::size_t f = 0; f < s.times.size(); ++f)
        std::printf("t %5.0f  grains %4d  <R> %.3f  faces %.2f  max R/<R> %.3f\n", s.times[f], s.figures[f].grains,
                    s.figures[f].mean_radius, s.figures[f].mean_faces, s.figures[f].max_relative_radius);
    // Without at least two samples the loop below would check nothing, and front and back would be
    // the same frame.
    ASSERT_GE(s.figures.size(), 2u);
    for (std::size_t f = 1; f < s.figures.size(); ++f) {
        EXPECT_LE(s.figures[f].grains, s.figures[f - 1].grains) << "t " << s.times[f];
    }
    // Integer division: a start with 110 grains requires fewer than 36 at the end.
    EXPECT_LT(s.figures.back().grains, s.figures.front().grains / 3);
    EXPECT_GT(s.figures.back().mean_radius, 1.5 * s.figures.front().mean_radius);
    // Face neighbours once the Voronoi start is forgotten: about 13.7 on
    // every grid tried, 12.5 to 14.5 frame by frame on this one.
    double faces = 0.0;
    int frames = 0;
    // Averages the samples from t = 30 to 150, 25 of them. The mean gets narrower bounds than the
    // single frames show, as their scatter partly cancels.
    for (std::size_t f = 0; f < s.times.size(); ++f)
        if (s.times[f] >= 30) {
            faces += s.figures[f].mean_faces;
            ++frames;
        }
    EXPECT_GT(faces / frames, 13.0);
    EXPECT_LT(faces / frames, 14.3);
}

// The growth exponent of a single small grid is at the mercy of the few
// grains that vanish in each interval: single 40^3 runs give n anywhere
// from 1 to 5. The mean <R> of three 40^3 runs, about 1400 grains at the
// start of the fit, gives n within 0.1 of 2; it takes a minute or so, so it
// runs when GRAINVIEW_LONG_TESTS is set.
TEST(PhasefieldGrowth, MeanRadiusSquaredGrowsLinearlyOnModerateGrids) {
    if (std::getenv("GRAINVIEW_LONG_TESTS") == nullptr) GTEST_SKIP() << "set GRAINVIEW_LONG_TESTS=1 to run";
    const grid_size grid{40, 40, 40};
    // Parallel vectors with one slot per sample time, each holding the mean over the seeds.
    std::vector<double> times, radii, faces, largest;
    const int seeds = 3;
    for (int seed = 1; seed <= seeds; ++seed) {
        const growth_series s = grow(grid, 488, seed, 10.0, 300.0);
        for (std::size_t f = 0; f < s.times.size(); ++f) {
            // Leaves out the early samples, where the Voronoi start still shows.
            if (s.times[f] < 60) continue;
            // Times 60, 70 and so on to 300 go to slots 0 to 24.
            const std::size_t at = static_cast<std::size_t>((s.times[f] - 60) / 10);
            // The first seed adds the slots and the later seeds only add to them. Samples come in
            // rising time, so a new slot is always the next one.
            if (radii.size() <= at) {
                times.push_back(s.times[f]);
                radii.push_back(0.0);
                faces.push_back(0.0);
                largest.push_back(0.0);
            }
            // Each seed adds a third of its value, so the slot holds the mean once all seeds are
            // done.
            radii[at] += s.figures[f].mean_radius / seeds;
            faces[at] += s.figures[f].mean_faces / seeds;
            largest[at] += s.figures[f].max_relative_radius / seeds;
        }
    }
    const growth_fit fit = fit_growth(times, radii);
    double mean_faces = 0.0, mean_largest = 0.0;
    for (std::size_t f = 0; f < times.size(); ++f) {
        mean_faces += faces[f] / times.size();
        mean_largest += largest[f] / times.size();
    }
    std::printf("n %.3f  k %.4f  faces %.3f  max R/<R> %.3f\n", fit.n, fit.k, mean_faces, mean_largest);
    EXPECT_NEAR(fit.n, 2.0, 0.3);
    EXPECT_NEAR(mean_faces, 13.7, 0.5);
    EXPECT_GT(mean_largest, 1.6);
    EXPECT_LT(mean_largest, 2.3);
}
