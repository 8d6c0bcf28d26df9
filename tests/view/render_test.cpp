// The slice renderer on real pixels of the window surface, with no screen
// (only the last slice is drawn) and with a watched window (every slice).
#include "core/frame_store.h"
#include "view/render.h"
#include "graphics/gw_test_hooks.h"
#include "support/scripted.h"
#include "platform/platform_png_reader.h"
#include "support/store_fill.h"
#include "support/subprocess.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>
#include <algorithm>

namespace {

constexpr int CANVAS = 400;

constexpr int GRID_N = DEFAULT_GRID.nx;

// The frame drawn by the tests.
frame_store& store() {
    static frame_store the_store;
    return the_store;
}

void clear_store() { test_support::clear_store(store()); }

void set_point(int i, int j, int k, std::initializer_list<double> values) {
    test_support::set_values(store(), DEFAULT_GRID.point(i, j, k), values);
}

// Where the renderer draws: a window nobody watches, or one on a screen
// (the scripted backend stands in for it).
enum class display { headless, watched };

// A single entry whose fourth power times 255 lies just above grey.
double value_for_grey(int grey) { return std::pow((grey + 0.5) / 255.0, 0.25); }

void open_canvas(display shown) {
    gw_reset_for_tests();
    if (shown == display::watched) {
        pf_scripted_set({});
        gw_choose_backend(&pf_backend_scripted);
    } else {
        gw_choose_display(gw_display::headless);
    }
    gw_set_size(CANVAS, CANVAS);
    gw_open(GW_DIRECT);
    gw_set_origin(0, 0);
}

// The canvas's pixels, row after row.
std::vector<std::uint32_t> canvas_pixels() {
    const pf_pixels px = pf_surface_pixels(gw_window_surface());
    std::vector<std::uint32_t> pixels;
    for (int r = 0; r < CANVAS; ++r) pixels.insert(pixels.end(), px.data + r * px.stride, px.data + r * px.stride + CANVAS);
    return pixels;
}

// A frame of up to three entries a point (some points of no grain), ids
// 0 to 4, from a seed.
void fill_randomly(frame_store& frame, std::uint64_t state, double time) {
    auto next = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return state >> 33;
    };
    frame.clear();
    frame.frame_time = time;
    for (std::size_t p = 0; p < frame.points(); ++p) {
        std::vector<test_support::entry> entries;
        const int count = static_cast<int>(next() % 4);
        for (int l = 0; l < count; ++l)
            entries.emplace_back(static_cast<std::int32_t>(next() % 5), static_cast<double>(next() % 1000) / 999.0);
        test_support::set_point(frame, p, entries);
    }
}

class Renderer : public ::testing::TestWithParam<display> {
protected:
    void SetUp() override {
        open_canvas(GetParam());
        ASSERT_EQ(gw_drawing_is_watched(), GetParam() == display::watched);
        clear_store();
    }
    void TearDown() override { gw_reset_for_tests(); }

    void render() { renderer_.render(store()); }

    // Grey of a device pixel of the window (its red component; all three
    // are equal for the renderer's colours).
    int grey_at(int column, int row) const {
        const pf_pixels px = pf_surface_pixels(gw_window_surface());
        return static_cast<int>(px.data[row * px.stride + column] & 0xFF);
    }

    slice_renderer renderer_{DEFAULT_GRID};
};

TEST(RendererGeometry, PixelCentresAndBoxSize) {
    const slice_renderer renderer(DEFAULT_GRID);
    const std::pair<int, int> centres[] = {{0, 3}, {1, 9}, {2, 15}, {3, 21}, {4, 28}, {63, 396}, {64, 403}};
    for (auto [index, centre] : centres) EXPECT_EQ(renderer.cell_pixel_centre(index), centre) << index;
    EXPECT_EQ(renderer.cell_half_box(), 4);
    int sevens = 0;
    for (int i = 0; i < GRID_N; ++i) {
        const int step = renderer.cell_pixel_centre(i + 1) - renderer.cell_pixel_centre(i);
        EXPECT_TRUE(step == 6 || step == 7) << i;
        sevens += step == 7;
    }
    EXPECT_EQ(sevens, 16);
}

TEST(RendererGrey, LevelsOfSingleEntries) {
    clear_store();
    struct grey_case {
        std::initializer_list<double> values;
        int grey;
    };
    const grey_case cases[] = {{{}, 0},       {{1.0}, 255}, {{-1.0}, 255},    {{0.5}, 15},
                               {{1.01}, 265}, {{1e78}, 0},  {{0.5, 0.5}, 31}, {{-0.25, 0.0, 0.75}, 81}};
    int k = 0;
    for (const grey_case& c : cases) {
        set_point(0, 0, k, c.values);
        EXPECT_EQ(grey_level(store(), DEFAULT_GRID.point(0, 0, k)), c.grey) << "case " << k;
        ++k;
    }
}

// The visible part of each cell along the horizontal axis (device columns)
// and the vertical axis (device rows, counted from the top), as left on the
// canvas by the last slice, which shows slice 0's data.
TEST_P(Renderer, CanvasEdgesShowTheVisiblePartOfEachCell) {
    // Indices 0, 1 and 63 get their own grey; the rest 10.
    auto grey_for = [&](int index) { return index == 0 ? 200 : index == 1 ? 100 : index == 63 ? 50 : 10; };
    // Columns: grey by the first index; rows are all index 5 (grey 10).
    for (int i = 0; i < GRID_N; ++i)
        for (int j = 0; j < GRID_N; ++j) set_point(i, j, 0, {value_for_grey(grey_for(i))});
    render();
    const int row = 200;
    struct span {
        int first, last, grey;
    };
    for (span s : {span{0, 4, 200}, span{5, 10, 100}, span{11, 11, 10}, span{391, 391, 10}, span{392, 398, 50},
                   span{399, 399, 200}})
        for (int c = s.first; c <= s.last; ++c) EXPECT_EQ(grey_at(c, row), s.grey) << "column " << c;

    // Rows: grey by the second index.
    clear_store();
    for (int i = 0; i < GRID_N; ++i)
        for (int j = 0; j < GRID_N; ++j) set_point(i, j, 0, {value_for_grey(grey_for(j))});
    render();
    const int column = 200;
    for (span s : {span{396, 399, 200}, span{390, 395, 100}, span{389, 389, 10}, span{9, 9, 10}, span{2, 8, 50},
                   span{0, 1, 200}})
        for (int r = s.first; r <= s.last; ++r) EXPECT_EQ(grey_at(column, r), s.grey) << "row " << r;
}

TEST_P(Renderer, SlicesRunAlongTheThirdIndexAndTheLastShowsSliceZero) {
    // Slice 0 white, every other slice grey 100: the picture left is slice 0.
    for (int i = 0; i < GRID_N; ++i)
        for (int j = 0; j < GRID_N; ++j)
            for (int k = 0; k < GRID_N; ++k) set_point(i, j, k, {k == 0 ? 1.0 : value_for_grey(100)});
    render();
    for (int c : {0, 100, 399})
        for (int r : {0, 150, 399}) EXPECT_EQ(grey_at(c, r), 255) << c << "," << r;
}

TEST_P(Renderer, GreyIsNotClamped) {
    for (int i = 0; i < GRID_N; ++i)
        for (int j = 0; j < GRID_N; ++j) set_point(i, j, 0, {j < 32 ? 1.01 : 1e78});
    render();
    EXPECT_EQ(pf_surface_pixels(gw_window_surface()).data[399 * CANVAS + 100], 0x090909u);  // 265 shows as 9
    EXPECT_EQ(grey_at(100, 10), 0);                                                         // overflow: black
}

TEST_P(Renderer, SavedPictureShowsEachCell) {
    // A few distinct cells on slice 0; everything else black.
    set_point(0, 0, 0, {1.0});
    set_point(10, 20, 0, {0.5});
    set_point(40, 5, 0, {-0.25, 0.0, 0.75});
    set_point(63, 63, 0, {value_for_grey(77)});
    set_point(30, 30, 7, {1.0});  // another slice: painted over by later slices
    render();
    std::string bytes, reason;
    ASSERT_TRUE(gw_encode_canvas_png(bytes, reason)) << reason;
    const decoded_png png = read_png_bytes(bytes);
    ASSERT_TRUE(png.ok);
    ASSERT_EQ(png.width, CANVAS);
    ASSERT_EQ(png.height, CANVAS);
    // The lower-left pixel of cell (i, j) is at column centre - 4 + 1 (the
    // left neighbour's box ends at its own centre + 4) and row 400 - centre + 3.
    auto pixel_of_cell = [&](int i, int j) {
        const int column = std::max(0, renderer_.cell_pixel_centre(i) - 2);
        const int row = std::min(CANVAS - 1, CANVAS - renderer_.cell_pixel_centre(j) + 2);
        return png.pixels[static_cast<std::size_t>(row) * CANVAS + column];
    };
    auto grey = [](std::uint32_t g) { return g | g << 8 | g << 16; };
    EXPECT_EQ(pixel_of_cell(0, 0), grey(255));
    EXPECT_EQ(pixel_of_cell(10, 20), grey(15));
    EXPECT_EQ(pixel_of_cell(40, 5), grey(81));
    EXPECT_EQ(pixel_of_cell(63, 63), grey(77));
    EXPECT_EQ(pixel_of_cell(30, 30), grey(0));
    EXPECT_EQ(pixel_of_cell(11, 20), grey(0));
    // The wrapped copies of index 0 at the top and right edges.
    EXPECT_EQ(png.pixels[0 * CANVAS + 399], grey(255));    // cell (64, 64) repeats (0, 0)
    EXPECT_EQ(png.pixels[399 * CANVAS + 399], grey(255));  // cell (64, 0) repeats (0, 0)
    EXPECT_EQ(png.pixels[0 * CANVAS + 0], grey(255));      // cell (0, 64) repeats (0, 0)
    // And the picture equals the window surface pixel for pixel.
    const pf_pixels px = pf_surface_pixels(gw_window_surface());
    for (int r = 0; r < CANVAS; ++r)
        for (int c = 0; c < CANVAS; ++c)
            ASSERT_EQ(png.pixels[static_cast<std::size_t>(r) * CANVAS + c], px.data[r * px.stride + c] & 0xFFFFFFu);
}

INSTANTIATE_TEST_SUITE_P(Displays, Renderer, ::testing::Values(display::headless, display::watched),
                         [](const auto& info) { return info.param == display::headless ? "Headless" : "Watched"; });

// The picture left by drawing only the last slice equals the one left by
// drawing all of them, on a frame of random entries.
TEST(RendererDisplays, LastSliceAloneLeavesTheSamePicture) {
    std::uint64_t state = 12345;
    auto next_value = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(state >> 11) / 9007199254740992.0 * 1.2 - 0.1;
    };
    clear_store();
    for (int i = 0; i < GRID_N; ++i)
        for (int j = 0; j < GRID_N; ++j)
            for (int k = 0; k < GRID_N; ++k) set_point(i, j, k, {next_value(), next_value()});
    auto picture = [](display shown) {
        open_canvas(shown);
        slice_renderer renderer(DEFAULT_GRID);
        renderer.render(store());
        std::vector<std::uint32_t> pixels = canvas_pixels();
        gw_reset_for_tests();
        return pixels;
    };
    const std::vector<std::uint32_t> all_slices = picture(display::watched);
    const std::vector<std::uint32_t> last_slice = picture(display::headless);
    ASSERT_EQ(all_slices.size(), static_cast<std::size_t>(CANVAS * CANVAS));
    EXPECT_LT(std::count(all_slices.begin(), all_slices.end(), all_slices[0]), CANVAS * CANVAS);
    EXPECT_TRUE(all_slices == last_slice);
}

// Pictures of a frame that comes slab after slab, the slabs taken in any
// order, are the pictures of the frame drawn whole: the default one, a
// requested slice along each axis, grey and coloured by grain, on a grid
// whose planes are no multiple of a store page.
TEST(RendererSlabs, SlabsInAnyOrderDrawTheWholeFrame) {
    const grid_size grid{12, 10, 8};  // planes of 80 points: slabs of 4 planes are 320 points
    frame_store whole(grid);
    fill_randomly(whole, 99, 7.5);
    std::vector<picture_options> pictures = {picture_options{}};
    for (int axis : {0, 1, 2})
        for (picture_colour colour : {picture_colour::grey, picture_colour::grains})
            pictures.push_back(picture_options{true, axis, axis == 0 ? 5 : 3, colour, true});
    const std::size_t slab = 4 * 80;
    frame_store part(grid, MAX_ENTRIES, slab);
    for (display shown : {display::headless, display::watched})
        for (const picture_options& options : pictures) {
            open_canvas(shown);
            slice_renderer at_once(grid, options);
            at_once.render(whole);
            const std::vector<std::uint32_t> expected = canvas_pixels();
            gw_reset_for_tests();

            open_canvas(shown);
            slice_renderer in_slabs(grid, options);
            in_slabs.begin_frame(whole.frame_time);
            for (std::size_t first : {std::size_t{640}, std::size_t{0}, std::size_t{320}}) {
                test_support::copy_slab(whole, part, first, slab);
                in_slabs.prepare_slab(part);
            }
            in_slabs.end_frame();
            in_slabs.draw();
            const std::vector<std::uint32_t> got = canvas_pixels();
            gw_reset_for_tests();
            EXPECT_LT(std::count(expected.begin(), expected.end(), expected[CANVAS * CANVAS / 2]), CANVAS * CANVAS);
            EXPECT_TRUE(got == expected) << "axis " << options.slice_axis << ", colour "
                                         << static_cast<int>(options.colour) << ", watched "
                                         << (shown == display::watched);
        }
}

// A frame prepared in parts by renderers of their own (processes that each
// hold a run of its points, 64-point aligned, not whole planes, one none):
// the greatest of the parts' cell codes, merged into the renderer of one
// part, draws the picture of the frame drawn whole. Each cell is coded by
// exactly one part.
TEST(RendererParts, MergedCellsDrawTheWholeFrame) {
    const grid_size grid{12, 10, 8};
    frame_store whole(grid);
    fill_randomly(whole, 7, 12.25);
    // Runs of points [first, end): the first part holds none.
    const std::size_t bounds[] = {0, 0, 192, 704, 960};
    std::vector<picture_options> pictures = {picture_options{}};
    for (int axis : {0, 1, 2})
        for (picture_colour colour : {picture_colour::grey, picture_colour::grains})
            pictures.push_back(picture_options{true, axis, axis == 2 ? 1 : 4, colour, axis == 1});
    for (const picture_options& options : pictures) {
        open_canvas(display::headless);
        slice_renderer at_once(grid, options);
        at_once.render(whole);
        const std::vector<std::uint32_t> expected = canvas_pixels();

        slice_renderer merged(grid, options);
        std::vector<std::int64_t> greatest(merged.cell_count(), 0);
        std::vector<int> coded_by(greatest.size(), 0);
        for (std::size_t part = 0; part + 1 < std::size(bounds); ++part) {
            slice_renderer own(grid, options);
            own.begin_frame(whole.frame_time);
            frame_store run(grid, MAX_ENTRIES, 256 * 3);
            const bool holds = bounds[part + 1] > bounds[part];
            if (holds) {
                test_support::copy_slab(whole, run, bounds[part], bounds[part + 1] - bounds[part]);
                own.prepare_slab(run);
            }
            const std::vector<std::int64_t> codes = own.prepared_cells(holds ? &run : nullptr);
            ASSERT_EQ(codes.size(), greatest.size());
            for (std::size_t c = 0; c < codes.size(); ++c) {
                ASSERT_GE(codes[c], 0);
                coded_by[c] += codes[c] > 0;
                greatest[c] = std::max(greatest[c], codes[c]);
            }
        }
        EXPECT_TRUE(std::all_of(coded_by.begin(), coded_by.end(), [](int n) { return n == 1; }));
        merged.begin_frame(whole.frame_time);
        merged.merge_cells(greatest);
        merged.end_frame();
        merged.draw();
        const std::vector<std::uint32_t> got = canvas_pixels();
        gw_reset_for_tests();
        EXPECT_LT(std::count(expected.begin(), expected.end(), expected[CANVAS * CANVAS / 2]), CANVAS * CANVAS);
        EXPECT_TRUE(got == expected) << "axis " << options.slice_axis << ", colour " << static_cast<int>(options.colour);
    }
}

}  // namespace
