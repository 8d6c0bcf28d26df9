// Pictures asked for on the command line: a slice along any axis, square
// cells, clamped grey, colours by grain with dark boundaries, a time label;
// the plane of 2D grids; and the held frame of the nearest rule, whose
// outputs must be its own.
#include "platform/platform_png_reader.h"
#include "support/frame_text.h"
#include "support/subprocess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

using namespace test_support;

namespace {

const std::string PROGRAM = GRAINVIEW_BIN;
constexpr int CANVAS = 400;

struct grid {
    int n[3];
    int points() const { return n[0] * n[1] * n[2]; }
};

struct entry {
    int id;
    double value;
};
using point_entries = std::function<std::vector<entry>(int i, int j, int k)>;

std::string frame_text(const grid& g, double time, const point_entries& at) {
    char line[64];
    std::snprintf(line, sizeof line, "%g\n", time);
    std::string text = line;
    for (int i = 0; i < g.n[0]; ++i)
        for (int j = 0; j < g.n[1]; ++j)
            for (int k = 0; k < g.n[2]; ++k) {
                const std::vector<entry> entries = at(i, j, k);
                text += std::to_string(entries.size());
                for (const entry& e : entries) {
                    std::snprintf(line, sizeof line, " %d %.6f", e.id, e.value);
                    text += line;
                }
                text += "\n";
            }
    return text;
}

std::string grid_arg(const grid& g) {
    return std::to_string(g.n[0]) + "," + std::to_string(g.n[1]) + "," + std::to_string(g.n[2]);
}

// The grey of a point as requested pictures show it: 255 times the sum of
// the fourth powers, truncated, at most 255.
std::uint32_t clamped_grey(const std::vector<entry>& entries) {
    double sum = 0.0;
    for (const entry& e : entries) sum += std::pow(e.value, 4.0);
    const auto grey = static_cast<std::uint32_t>(std::min(255.0, std::floor(255.0 * sum)));
    return grey | grey << 8 | grey << 16;
}

decoded_png picture_of(const grid& g, const std::vector<std::string>& options, const point_entries& at,
                       double time = 0.0) {
    const std::string dir = scratch_dir();
    write_file(dir + "/frames.txt", frame_text(g, time, at));
    std::vector<std::string> args = {"--grid", grid_arg(g), "--checkpoints", "0", "--tolerance", "1e9", "--png", "."};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("frames.txt");
    const run_result r = run_headless_in(PROGRAM, dir, args, "");
    EXPECT_EQ(r.status, 0) << r.err;
    decoded_png png = read_png(dir + "/grain_0.png");
    EXPECT_TRUE(png.ok);
    EXPECT_EQ(png.width, CANVAS);
    EXPECT_EQ(png.height, CANVAS);
    return png;
}

std::uint32_t pixel(const decoded_png& png, int column, int row) {
    return png.pixels[static_cast<std::size_t>(row) * CANVAS + static_cast<std::size_t>(column)];
}

// Where cell (a, u) of an across x up slice lies on the canvas: square
// cells, the longer side over the whole canvas, the other centred; cell a
// from column floor(400 a / longer) up to the next cell's first column.
struct cell_box {
    int left, right, top, bottom;  // inclusive, rows from the top
};
cell_box box_of(int across, int up, int a, int u) {
    const int longer = std::max(across, up);
    auto edge = [longer](int index) { return index * CANVAS / longer; };
    const int left = (CANVAS - edge(across)) / 2;
    const int below = (CANVAS - edge(up)) / 2;
    return {left + edge(a), left + edge(a + 1) - 1, CANVAS - below - edge(u + 1), CANVAS - 1 - below - edge(u)};
}

// Every point distinct and no value black; point (3, 2, k) has two entries
// whose fourth powers add up past 1.
std::vector<entry> graded(int i, int j, int k) {
    if (i == 3 && j == 2) return {{1, 1.0}, {2, 0.9}};
    return {{1, 0.55 + 0.05 * ((i + 2 * j + 3 * k) % 9)}};
}

struct slice_case {
    const char* name;
    const char* slice;
    int axis, index;  // the slice
    int across, up;   // the axes shown
};

class Slices : public ::testing::TestWithParam<slice_case> {};

// Each cell of the slice, wherever its box lies, shows its point's clamped
// grey over the whole box, and nothing outside the picture is drawn.
TEST_P(Slices, ShowTheSliceWithSquareCellsAndClampedGrey) {
    const slice_case& c = GetParam();
    const grid g{{12, 8, 5}};
    const decoded_png png = picture_of(g, {"--slice", c.slice}, graded);
    ASSERT_TRUE(png.ok);
    const int across = g.n[c.across], up = g.n[c.up];
    std::vector<int> covered(static_cast<std::size_t>(CANVAS) * CANVAS, 0);
    for (int a = 0; a < across; ++a)
        for (int u = 0; u < up; ++u) {
            int at[3];
            at[c.axis] = c.index;
            at[c.across] = a;
            at[c.up] = u;
            const std::uint32_t want = clamped_grey(graded(at[0], at[1], at[2]));
            const cell_box b = box_of(across, up, a, u);
            // Square: the same number of pixels each way, within one.
            EXPECT_LE(std::abs((b.right - b.left) - (b.bottom - b.top)), 1);
            for (int row = b.top; row <= b.bottom; ++row)
                for (int column = b.left; column <= b.right; ++column) {
                    ASSERT_EQ(pixel(png, column, row), want) << "cell " << a << ", " << u << " at " << column << ", "
                                                             << row;
                    covered[static_cast<std::size_t>(row) * CANVAS + column] = 1;
                }
        }
    for (int row = 0; row < CANVAS; ++row)
        for (int column = 0; column < CANVAS; ++column)
            if (!covered[static_cast<std::size_t>(row) * CANVAS + column]) {
                ASSERT_EQ(pixel(png, column, row), 0u) << "outside the picture at " << column << ", " << row;
            }
}

INSTANTIATE_TEST_SUITE_P(
    RunPictures, Slices,
    ::testing::Values(slice_case{"k_2_shows_i_across_j_up", "k=2", 2, 2, 0, 1},
                      slice_case{"k_0_holds_the_point_past_255", "k=0", 2, 0, 0, 1},
                      slice_case{"i_3_shows_j_across_k_up", "i=3", 0, 3, 1, 2},
                      slice_case{"j_7_shows_i_across_k_up", "j=7", 1, 7, 0, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// The default picture keeps its grey rule: the point past 255 shows the
// low 8 bits, trunc(255 (1 + 0.9^4)) = 422, 422 mod 256 = 166.
TEST(RunPictures, TheDefaultPictureKeepsItsGreyRule) {
    const grid g{{12, 8, 5}};
    const decoded_png png = picture_of(g, {}, graded);
    ASSERT_TRUE(png.ok);
    const int column = static_cast<int>(400.0 * 3.5 / 12), row = 399 - static_cast<int>(400.0 * 2.5 / 8);
    EXPECT_EQ(pixel(png, column, row), 166u | 166u << 8 | 166u << 16);
    const decoded_png clamped = picture_of(g, {"--picture-colour", "grey"}, graded);
    const cell_box b = box_of(12, 8, 3, 2);
    EXPECT_EQ(pixel(clamped, (b.left + b.right) / 2, (b.top + b.bottom) / 2), 0xFFFFFFu);
}

// A 2D grid's picture is its plane whichever axis has length 1, in the
// default look (stretched over the canvas, cell centres by the default rule).
TEST(RunPictures, A2DGridShowsItsPlane) {
    for (const grid& g : {grid{{12, 1, 8}}, grid{{1, 12, 8}}, grid{{12, 8, 1}}}) {
        const int unit = g.n[0] == 1 ? 0 : g.n[1] == 1 ? 1 : 2;
        const int across = unit == 0 ? 1 : 0, up = unit == 2 ? 1 : 2;
        const decoded_png png = picture_of(g, {}, [](int i, int j, int k) {
            return std::vector<entry>{{1, 0.55 + 0.05 * ((i + 2 * j + 3 * k) % 9)}};
        });
        ASSERT_TRUE(png.ok);
        for (int a = 0; a < g.n[across]; ++a)
            for (int u = 0; u < g.n[up]; ++u) {
                int at[3] = {0, 0, 0};
                at[across] = a;
                at[up] = u;
                double v = 0.55 + 0.05 * ((at[0] + 2 * at[1] + 3 * at[2]) % 9);
                const auto grey = static_cast<std::uint32_t>(std::floor(255.0 * std::pow(v, 4.0))) & 0xFF;
                const int column = static_cast<int>(400.0 * (a + 0.5) / g.n[across]);
                const int row = 399 - static_cast<int>(400.0 * (u + 0.5) / g.n[up]);
                ASSERT_EQ(pixel(png, column, row), grey | grey << 8 | grey << 16)
                    << grid_arg(g) << " cell " << a << ", " << u;
            }
    }
}

// Grains of 4 x 4 cells on a 12 x 8 x 1 grid, moved by `shift` along i.
point_entries blocks(int shift) {
    return [shift](int i, int j, int) {
        const int block = ((i + shift) % 12) / 4 + 3 * (j / 4);
        return std::vector<entry>{{100 + 7 * block, 0.8}, {1, 0.1}};
    };
}

// 0x00BBGGRR to 0xRRGGBB.
std::uint32_t rgb(std::uint32_t png_pixel) {
    return (png_pixel & 0xFF) << 16 | (png_pixel & 0xFF00) | (png_pixel >> 16 & 0xFF);
}

// One colour per grain, the same wherever the grain lies; the cells whose
// right or upper neighbour (periodically) lies in another grain are dark.
TEST(RunPictures, GrainColoursAreFixedPerIdWithDarkBoundaries) {
    const grid g{{12, 8, 1}};
    std::vector<std::vector<std::uint32_t>> colour_of_block(2);
    for (int shift : {0, 1}) {
        const decoded_png png = picture_of(g, {"--picture-colour", "grains"}, blocks(shift));
        ASSERT_TRUE(png.ok);
        std::vector<std::set<std::uint32_t>> seen(6);
        for (int a = 0; a < 12; ++a)
            for (int u = 0; u < 8; ++u) {
                const int block = ((a + shift) % 12) / 4 + 3 * (u / 4);
                const int right = (((a + 1) % 12 + shift) % 12) / 4 + 3 * (u / 4);
                const int above = ((a + shift) % 12) / 4 + 3 * (((u + 1) % 8) / 4);
                const cell_box b = box_of(12, 8, a, u);
                const std::uint32_t shown = rgb(pixel(png, (b.left + b.right) / 2, (b.top + b.bottom) / 2));
                if (right != block || above != block) {
                    EXPECT_EQ(shown, 0x202020u) << "boundary cell " << a << ", " << u;
                } else {
                    seen[block].insert(shown);
                }
            }
        for (int block = 0; block < 6; ++block) {
            ASSERT_EQ(seen[block].size(), 1u) << "block " << block;
            const std::uint32_t c = *seen[block].begin();
            EXPECT_TRUE((c >> 16) >= 80 && (c >> 8 & 0xFF) >= 80 && (c & 0xFF) >= 80) << std::hex << c;
            colour_of_block[shift].push_back(c);
        }
        EXPECT_EQ(std::set<std::uint32_t>(colour_of_block[shift].begin(), colour_of_block[shift].end()).size(), 6u);
    }
    EXPECT_EQ(colour_of_block[0], colour_of_block[1]);
}

// The label sits in the top left corner: white text on a black plate; the
// rest of the picture is the picture without it, and other times read
// differently.
TEST(RunPictures, TheTimeLabelChangesOnlyItsCorner) {
    const grid g{{12, 12, 1}};  // square: the picture covers the canvas
    const point_entries bright = [](int, int, int) { return std::vector<entry>{{1, 1.0}}; };
    const decoded_png plain = picture_of(g, {"--picture-colour", "grey"}, bright, 60.0);
    const decoded_png labelled = picture_of(g, {"--picture-label"}, bright, 60.0);
    const decoded_png other = picture_of(g, {"--picture-label"}, bright, 7.5);
    ASSERT_TRUE(plain.ok && labelled.ok && other.ok);
    int plate = 0, corner_differences = 0;
    int left = CANVAS, right = -1, top = CANVAS, bottom = -1;  // the plate's bounds
    for (int row = 0; row < CANVAS; ++row)
        for (int column = 0; column < CANVAS; ++column) {
            const std::uint32_t p = pixel(labelled, column, row);
            ASSERT_EQ(pixel(plain, column, row), 0xFFFFFFu);
            if (row >= 40 || column >= 120) {
                ASSERT_EQ(p, 0xFFFFFFu) << column << ", " << row;
                continue;
            }
            corner_differences += p != pixel(other, column, row);
            if (p != 0u) continue;
            ++plate;
            left = std::min(left, column), right = std::max(right, column);
            top = std::min(top, row), bottom = std::max(bottom, row);
        }
    int ink = 0;
    for (int row = top; row <= bottom; ++row)
        for (int column = left; column <= right; ++column) ink += pixel(labelled, column, row) == 0xFFFFFFu;
    // A plate of some hundreds of pixels with glyph strokes on it: "t = 60"
    // has six glyphs, the blank one empty.
    EXPECT_GT(plate, 500);
    EXPECT_GT(ink, 5 * 9 * 3);
    EXPECT_EQ(ink + plate, (right - left + 1) * (bottom - top + 1));
    EXPECT_GT(corner_differences, 0);
}

// With --nearest the frame held for a checkpoint is written when the next
// frame comes: its snapshot, picture, statistics and plot histogram must be
// those of the frame itself, as the default rule writes them with the
// tolerance 0.
TEST(RunNearest, TheHeldFrameWritesItsOwnOutputs) {
    const grid g{{6, 4, 3}};
    const std::string dirs[2] = {scratch_dir(), scratch_dir()};
    std::string frames;
    for (double t : {4.0, 5.0, 5.5, 9.0}) {
        frames += frame_text(g, t, [t](int i, int j, int k) {
            const int grain = (i / 2 + 3 * (j / 2) + static_cast<int>(t) * k) % 5;
            return std::vector<entry>{{grain + 1, 0.5 + 0.05 * ((i + j + k + static_cast<int>(2 * t)) % 10)},
                                      {grain + 2, 0.25}};
        });
    }
    const std::vector<std::vector<std::string>> rules = {{"--nearest", "--tolerance", "1"}, {"--tolerance", "0"}};
    for (int r = 0; r < 2; ++r) {
        write_file(dirs[r] + "/frames.txt", frames);
        std::vector<std::string> args = {"--grid", grid_arg(g), "--checkpoints", "5", "--png", ".", "--stats", "s.csv",
                                         "--plot", "p.svg", "--slice", "j=1", "--picture-colour", "grains"};
        args.insert(args.end(), rules[r].begin(), rules[r].end());
        args.push_back("frames.txt");
        const run_result result = run_headless_in(PROGRAM, dirs[r], args, "");
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "time 5.000000\n");
    }
    for (const char* file : {"grain_5.dat", "grain_5.png", "s.csv", "p.histogram.csv"})
        EXPECT_EQ(read_file(dirs[0] + "/" + file), read_file(dirs[1] + "/" + file)) << file;
    EXPECT_EQ(block_times(dirs[0] + "/grain_5.dat"), std::vector<std::string>{"5.000000e+000 "});
}

}  // namespace

namespace {

// A frame held when the run ends on an error still takes its checkpoint
// first: it was read whole, and no later frame can be nearer.
TEST(RunNearest, AHeldFrameIsWrittenBeforeAnErrorEndsTheRun) {
    const grid g{{2, 2, 2}};
    const point_entries half = [](int, int, int) { return std::vector<entry>{{1, 0.5}}; };
    struct ending {
        const char* name;
        std::string second_file;  // after the frame at 4.6
        std::string message;
    };
    for (const ending& e : {ending{"bad frame", "5.5\n1 1 0.5\n1 1 x\n", "grainview: b.txt:3:5: "},
                            ending{"empty file", "", "grainview: no frames in 'b.txt'\n"}}) {
        const std::string dir = scratch_dir();
        write_file(dir + "/a.txt", frame_text(g, 4.6, half));
        write_file(dir + "/b.txt", e.second_file);
        const run_result r = run_headless_in(
            PROGRAM, dir, {"--grid", "2", "--checkpoints", "5", "--nearest", "a.txt", "b.txt"}, "");
        EXPECT_EQ(r.status, 1) << e.name;
        EXPECT_EQ(r.out, "time 4.600000\n") << e.name;
        EXPECT_EQ(r.err.substr(0, e.message.size()), e.message) << e.name << ": " << r.err;
        EXPECT_EQ(block_times(dir + "/grain_5.dat"), std::vector<std::string>{"4.600000e+000 "}) << e.name;
    }
}

}  // namespace
