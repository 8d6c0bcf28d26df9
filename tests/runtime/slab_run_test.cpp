// Runs whose frames are read slab after slab against runs that take them
// whole: every file, standard output and error, and the exit status, byte
// for byte. The whole-frame run is the program itself (these grids are far
// below the size from which it reads in slabs); the slab run is its test
// build told to cut the same frames in slabs of a few planes.
#include "support/subprocess.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

using namespace test_support;

namespace {

const std::string WHOLE = WHOLE_BIN;
const std::string IN_SLABS = SLAB_BIN;

struct grid3 {
    int nx, ny, nz;
    std::string option() const { return std::to_string(nx) + "," + std::to_string(ny) + "," + std::to_string(nz); }
};

// Frames of grains that grow from a few seeds, with two entries on the
// faces between grains, values in the forms simulations write.
std::string grain_frames(const grid3& g, const std::vector<std::string>& times, std::uint32_t seed) {
    std::mt19937 rng(seed);
    struct seed_point {
        int i, j, k, id;
    };
    std::vector<seed_point> seeds;
    for (int s = 0; s < 9; ++s)
        seeds.push_back({static_cast<int>(rng() % g.nx), static_cast<int>(rng() % g.ny), static_cast<int>(rng() % g.nz),
                         static_cast<int>(rng() % 40) + 1});
    auto nearest = [&](int i, int j, int k, int skip) {
        int best = -1;
        long best_d = 0;
        for (int s = 0; s < static_cast<int>(seeds.size()); ++s) {
            if (s == skip) continue;
            auto d1 = [](int a, int b, int n) {
                const int d = std::abs(a - b);
                return std::min(d, n - d);
            };
            const long d = 1L * d1(i, seeds[s].i, g.nx) * d1(i, seeds[s].i, g.nx) +
                           1L * d1(j, seeds[s].j, g.ny) * d1(j, seeds[s].j, g.ny) +
                           1L * d1(k, seeds[s].k, g.nz) * d1(k, seeds[s].k, g.nz);
            if (best < 0 || d < best_d) best = s, best_d = d;
        }
        return std::pair<int, long>(best, best_d);
    };
    std::string text;
    char value[40];
    for (std::size_t f = 0; f < times.size(); ++f) {
        text += times[f] + "\n";
        for (int i = 0; i < g.nx; ++i)
            for (int j = 0; j < g.ny; ++j)
                for (int k = 0; k < g.nz; ++k) {
                    const auto [first, d] = nearest(i, j, k, -1);
                    const auto [second, d2] = nearest(i, j, k, first);
                    const double v = 0.5 + static_cast<double>(rng() % 500000) / 1e6;
                    const char* form = f % 3 == 0 ? "%.6e" : f % 3 == 1 ? "%g" : "%f";
                    if (rng() % 97 == 0) {
                        text += "0\n";  // a point without entries
                    } else if (d2 - d < 3) {
                        std::snprintf(value, sizeof value, form, v);
                        text += "2 ";
                        text += std::to_string(seeds[first].id);
                        text += " ";
                        text += value;
                        std::snprintf(value, sizeof value, form, 1.0 - v);
                        text += " " + std::to_string(seeds[second].id) + " " + value + "\n";
                    } else {
                        std::snprintf(value, sizeof value, form, v + 0.4);
                        text += "1 ";
                        text += std::to_string(seeds[first].id);
                        text += " ";
                        text += value;
                        text += "\n";
                    }
                }
        // The grains move on: the next frame's seeds lie elsewhere.
        for (seed_point& s : seeds) s.i = (s.i + 1) % g.nx;
    }
    return text;
}

struct files_and_streams {
    run_result result;
    std::vector<std::pair<std::string, std::string>> files;  // name, bytes (subdirectories one level down)
};

files_and_streams run_in(const std::string& program, const std::string& dir, const std::vector<std::string>& args,
                         const std::string& before) {
    if (!before.empty()) write_file(dir + "/grain_0.dat", before);
    files_and_streams out;
    out.result = run_headless_in(program, dir, args);
    for (const std::string& name : entries(dir)) {
        if (name == "frames.txt") continue;
        const std::string path = dir + "/" + name;
        if (name == "png") {
            for (const std::string& inner : entries(path)) out.files.emplace_back("png/" + inner, read_file(path + "/" + inner));
            continue;
        }
        out.files.emplace_back(name, read_file(path));
    }
    return out;
}

struct slab_case {
    const char* name;
    grid3 grid;
    std::vector<std::string> times;
    std::vector<std::string> options;
    const char* slab_points;  // GRAINVIEW_TEST_SLAB_POINTS of the slab run
    std::string bad_token = "";  // put in place of a point of the last frame
    bool blocks_before = false;  // grain_0.dat holds a block of another run
};

class SlabRuns : public ::testing::TestWithParam<slab_case> {};

TEST_P(SlabRuns, GiveTheOutputsOfWholeFrames) {
    const slab_case& c = GetParam();
    std::string frames = grain_frames(c.grid, c.times, 17);
    if (!c.bad_token.empty()) {
        // In the last frame, past the middle: in one of its later slabs.
        std::size_t at = frames.rfind(c.times.back() + "\n");
        for (int lines = 0; lines < c.grid.nx * c.grid.ny * c.grid.nz * 3 / 4; ++lines) at = frames.find('\n', at) + 1;
        frames.replace(at, frames.find('\n', at) - at, c.bad_token);
    }
    std::vector<std::string> args = {"-q", "--grid", c.grid.option()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("frames.txt");
    std::string before;
    if (c.blocks_before) {
        scratch_directory earlier;
        write_file(earlier.path() + "/frames.txt", grain_frames(c.grid, {"0"}, 3));
        ASSERT_EQ(run_headless_in(WHOLE, earlier.path(), {"-q", "--grid", c.grid.option(), "--checkpoints", "0",
                                                          "frames.txt"})
                      .status,
                  0);
        before = read_file(earlier.path() + "/grain_0.dat");
    }

    scratch_directory whole_dir, slab_dir;
    write_file(whole_dir.path() + "/frames.txt", frames);
    write_file(slab_dir.path() + "/frames.txt", frames);
    ::unsetenv("GRAINVIEW_TEST_SLAB_POINTS");
    const files_and_streams whole = run_in(WHOLE, whole_dir.path(), args, before);
    ::setenv("GRAINVIEW_TEST_SLAB_POINTS", c.slab_points, 1);
    const files_and_streams slabs = run_in(IN_SLABS, slab_dir.path(), args, before);
    ::unsetenv("GRAINVIEW_TEST_SLAB_POINTS");

    EXPECT_EQ(slabs.result.status, whole.result.status);
    EXPECT_EQ(slabs.result.out, whole.result.out);
    EXPECT_EQ(slabs.result.err, whole.result.err);
    ASSERT_EQ(slabs.files.size(), whole.files.size());
    for (std::size_t n = 0; n < whole.files.size(); ++n) {
        EXPECT_EQ(slabs.files[n].first, whole.files[n].first);
        EXPECT_TRUE(slabs.files[n].second == whole.files[n].second) << whole.files[n].first;
    }
    // The runs did something worth comparing.
    EXPECT_FALSE(whole.files.empty());
    if (c.bad_token.empty()) {
        EXPECT_EQ(whole.result.status, 0) << whole.result.err;
    } else {
        EXPECT_EQ(whole.result.status, 1);
        // Met in a later slab of the last frame.
        EXPECT_NE(whole.result.err.find("frame " + std::to_string(c.times.size()) + ", point (15,"), std::string::npos)
            << whole.result.err;
    }
}

const std::vector<std::string> TIMES = {"0", "10", "20", "30"};
const std::vector<std::string> STUDY = {"--checkpoints", "0,20,30", "--png",       "png",      "--stats",
                                        "s.csv",         "--grains",  "g.csv",     "--boundaries", "b.csv",
                                        "--lifetimes",   "l.csv",     "--plot",    "p.png"};

INSTANTIATE_TEST_SUITE_P(
    Runs, SlabRuns,
    ::testing::Values(
        // Planes of 288 points: slabs of two planes, or of six.
        slab_case{"study_two_planes", {20, 18, 16}, TIMES, STUDY, "600", ""},
        slab_case{"study_six_planes", {20, 18, 16}, TIMES, STUDY, "1800", ""},
        slab_case{"checkpoints_seven_threads", {20, 18, 16}, TIMES, {"--checkpoints", "0,10,30", "--threads", "7"}, "600", ""},
        // A plane (the single axis last): slabs of eight rows of 40 points.
        slab_case{"plane", {40, 40, 1}, TIMES, {"--checkpoints", "0,30", "--png", "png", "--grains", "g.csv"}, "320", ""},
        // A requested slice coloured by grain across the slabs.
        slab_case{"slice_picture", {20, 18, 16}, TIMES,
                  {"--checkpoints", "10", "--png", "png", "--slice", "i=7", "--picture-colour", "grains", "--picture-label"}, "600", ""},
        // A bad token in a later slab of the last frame, which takes a
        // checkpoint: the same message, the block taken back out.
        slab_case{"bad_token_late", {20, 18, 16}, TIMES, {"--checkpoints", "0,30", "--stats", "s.csv"}, "600",
                  "1 5 0.5x"},
        // A snapshot file that holds another run's block: the same warning.
        slab_case{"appending", {20, 18, 16}, {"0", "10"}, {"--checkpoints", "0"}, "600", "", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
