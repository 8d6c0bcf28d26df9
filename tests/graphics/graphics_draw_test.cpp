/*
 * Draws boxes and quadrilaterals through the gw_ calls on a headless display and compares the
 * resulting pixels with positions worked out by hand. The drawing state is global, so the fixture
 * resets it around each test, and loops over cases reset and reopen to start from a black canvas.
 * Drawing lands on draw_dc in both modes: in GW_DIRECT that is the window and aux_dc the memory
 * surface, in GW_BUFFERED the two swap roles and a flush carries the picture over. World y grows
 * upwards and device rows downwards, hence the many expectations of the form CANVAS - y.
 */
#include "graphics/gw_state.h"
#include "graphics/gw_test_hooks.h"
#include "platform/platform_png_reader.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <vector>

namespace {

constexpr int CANVAS = 400;
constexpr std::uint32_t WHITE = 0xFFFFFFu;

// A copy of a surface with its rows packed, so that a pixel's index is y * width + x whatever the
// surface's stride. Equality covers the size as well as the colours.
struct pixel_grid {
    std::vector<std::uint32_t> pixels;
    int width = 0;
    int height = 0;
    std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
    bool operator==(const pixel_grid&) const = default;
};

// The pixels are copied, so a grid taken before a flush still holds the old picture afterwards.
pixel_grid grab(const pf_surface* surface) {
    const pf_pixels view = pf_surface_pixels(surface);
    pixel_grid grid;
    grid.width = view.width;
    grid.height = view.height;
    for (int y = 0; y < view.height; ++y)
        grid.pixels.insert(grid.pixels.end(), view.data + y * view.stride, view.data + y * view.stride + view.width);
    return grid;
}

// Every painted (non-black) pixel as (column, row).
std::set<std::pair<int, int>> painted(const pixel_grid& grid) {
    std::set<std::pair<int, int>> out;
    for (int y = 0; y < grid.height; ++y)
        for (int x = 0; x < grid.width; ++x)
            if (grid.at(x, y) != PF_BLACK) out.insert({x, y});
    return out;
}

// The visible pixels of the closed device box.
std::set<std::pair<int, int>> box_pixels(long long left, long long top, long long right, long long bottom) {
    // Both edges belong to the box: columns 0 to 7 and rows 393 to 399 give 8 * 7 = 56 pixels. A
    // box wholly off the canvas leaves a loop without a step and the set empty.
    std::set<std::pair<int, int>> out;
    for (long long y = std::max(top, 0LL); y <= std::min(bottom, CANVAS - 1LL); ++y)
        for (long long x = std::max(left, 0LL); x <= std::min(right, CANVAS - 1LL); ++x)
            out.insert({static_cast<int>(x), static_cast<int>(y)});
    return out;
}

// Resets before each test as well as after it, so that neither state left by other code nor a test
// that stopped early reaches the next one.
class DrawTest : public ::testing::Test {
protected:
    void SetUp() override { gw_reset_for_tests(); }
    void TearDown() override { gw_reset_for_tests(); }

    void open(int mode) {
        gw_choose_display(gw_display::headless);
        // The size has to be set before gw_open, since the surfaces keep the size they were opened
        // with. The origin moves from its default to the bottom left corner, so world x is the
        // column.
        gw_set_size(CANVAS, CANVAS);
        gw_open(mode);
        gw_set_origin(0, 0);
        ASSERT_NE(draw_dc, nullptr);
        ASSERT_NE(aux_dc, nullptr);
    }
    // What the primitives drew on, whichever mode.
    static pixel_grid drawn() { return grab(draw_dc); }
};

TEST_F(DrawTest, StateStartsWithItsDefaults) {
    EXPECT_EQ(canvas_width, 767);
    EXPECT_EQ(canvas_height, 767);
    EXPECT_EQ(origin_x, 383);
    EXPECT_EQ(origin_y, 383);
    EXPECT_EQ(color_r, 255);
    EXPECT_EQ(color_g, 255);
    EXPECT_EQ(color_b, 255);
    EXPECT_EQ(pen_width, 0);
    EXPECT_EQ(gw_mode, 0);
    EXPECT_EQ(draw_dc, nullptr);
    EXPECT_EQ(aux_dc, nullptr);
    EXPECT_EQ(backing_bitmap, nullptr);
}

// No surface is opened here: the setters neither clamp nor reject, and out-of-range values are
// dealt with only when something is drawn.
TEST_F(DrawTest, SettersStoreValuesUnchanged) {
    gw_set_size(-5, 100000);
    gw_set_origin(INT_MIN, 7);
    gw_set_color(256, 300, -1);
    EXPECT_EQ(canvas_width, -5);
    EXPECT_EQ(canvas_height, 100000);
    EXPECT_EQ(origin_x, INT_MIN);
    EXPECT_EQ(origin_y, 7);
    EXPECT_EQ(color_r, 256);
    EXPECT_EQ(color_g, 300);
    EXPECT_EQ(color_b, -1);
}

TEST_F(DrawTest, OutOfRangeColourComponentsPaintTheirLowEightBits) {
    open(GW_DIRECT);
    gw_set_color(256, 300, -1);
    gw_box(10, 10, 20, 20);
    // 256 leaves 0, 300 = 256 + 44 leaves 44 and -1 leaves 255; red sits in the lowest byte and
    // blue in the third.
    const std::uint32_t expected = 0u | 44u << 8 | 255u << 16;
    EXPECT_EQ(drawn().at(15, CANVAS - 15), expected);
}

TEST_F(DrawTest, WorldXRoundsHalvesUpToTheColumn) {
    open(GW_DIRECT);
    struct row {
        double world_x;
        int column;  // -1: left of the canvas
    };
    // The column is floor(x + 0.5): 2.5 gives 3, -0.5 gives 0 and -1.5 gives -1. 399.5 gives 400,
    // just past the right edge; its -1 too means that nothing is painted.
    const row rows[] = {{2.5, 3}, {-0.5, 0}, {-1.5, -1}, {2.49, 2}, {-2.5, -1}, {7.0, 7}, {399.4, 399}, {399.5, -1}};
    for (const row& r : rows) {
        gw_reset_for_tests();
        open(GW_DIRECT);
        gw_box(r.world_x, 100, r.world_x, 100);
        const auto got = painted(drawn());
        if (r.column < 0) {
            EXPECT_TRUE(got.empty()) << r.world_x;
        } else {
            EXPECT_EQ(got, (std::set<std::pair<int, int>>{{r.column, CANVAS - 100}})) << r.world_x;
        }
    }
}

TEST_F(DrawTest, WorldYFlipsAgainstTheCanvasHeight) {
    struct row {
        double world_y;
        int device_row;  // -1: below the canvas
    };
    // The row is 400 - floor(y + 0.5), so 0.5 and 1.0 both give 399 and 399.5 gives 0. World 0.0
    // gives 400, one row below the canvas: the lowest visible row belongs to y = 1.
    const row rows[] = {{0.0, -1}, {400.0, 0}, {399.5, 0}, {0.5, 399}, {1.0, 399}, {200.0, 200}, {-0.5, -1}};
    for (const row& r : rows) {
        gw_reset_for_tests();
        open(GW_DIRECT);
        // gw_device_y does not clip, so a row below the canvas is still returned as its number,
        // here 400 for 0.0 and for -0.5.
        EXPECT_EQ(gw_device_y(r.world_y),
                  r.device_row < 0 ? CANVAS - static_cast<int>(std::floor(r.world_y + 0.5)) : r.device_row);
        gw_box(50, r.world_y, 50, r.world_y);
        const auto got = painted(drawn());
        if (r.device_row < 0) {
            EXPECT_TRUE(got.empty()) << r.world_y;
        } else {
            EXPECT_EQ(got, (std::set<std::pair<int, int>>{{50, r.device_row}})) << r.world_y;
        }
    }
}

TEST_F(DrawTest, OriginShiftsColumnsAndRows) {
    open(GW_DIRECT);
    gw_set_origin(30, 40);
    gw_box(0, 0, 0, 0);
    // The origin is counted from the bottom as well: world (0, 0) lands in column 30, row 360.
    EXPECT_EQ(painted(drawn()), (std::set<std::pair<int, int>>{{30, CANVAS - 40}}));
}

TEST_F(DrawTest, TheCornerBoxOfTheSliceGridIsCutToTheCanvas) {
    open(GW_DIRECT);
    gw_box(-1, -1, 7, 7);
    // Unclipped, the box spans columns -1 to 7 and rows 393 to 401.
    EXPECT_EQ(painted(drawn()), box_pixels(0, 393, 7, 399));
}

TEST_F(DrawTest, CornerOrderDoesNotChangeThePaintedPixels) {
    struct box {
        double x1, y1, x2, y2;
    };
    const box boxes[] = {{10, 20, 30, 50}, {-5, -5, 3, 2}, {390, 395, 420, 430}, {100, 100, 100, 140}};
    for (const box& b : boxes) {
        std::vector<pixel_grid> grids;
        const box orders[] = {
            {b.x1, b.y1, b.x2, b.y2}, {b.x2, b.y1, b.x1, b.y2}, {b.x1, b.y2, b.x2, b.y1}, {b.x2, b.y2, b.x1, b.y1}};
        for (const box& o : orders) {
            gw_reset_for_tests();
            open(GW_DIRECT);
            gw_box(o.x1, o.y1, o.x2, o.y2);
            grids.push_back(drawn());
        }
        // The flip turns the larger world y into the upper row: for {10, 20, 30, 50} the rows run
        // from 400 - 50 = 350 to 400 - 20 = 380. Only the first order is held against this set;
        // the others must equal the first in colour too.
        const auto expected = box_pixels(std::min(b.x1, b.x2), CANVAS - std::max(b.y1, b.y2), std::max(b.x1, b.x2),
                                         CANVAS - std::min(b.y1, b.y2));
        EXPECT_EQ(painted(grids[0]), expected) << b.x1 << "," << b.y1;
        for (const pixel_grid& grid : grids) EXPECT_TRUE(grid == grids[0]) << b.x1 << "," << b.y1;
    }
}

TEST_F(DrawTest, ShapesOutsideTheCanvasAreClipped) {
    struct box {
        double x1, y1, x2, y2;
        bool visible;
    };
    const box boxes[] = {
        {-50, -50, 10, 10, true},    {390, 390, 500, 500, true},   {-1e6, 100, 1e6, 110, true},
        {500, 500, 600, 600, false}, {-100, -90, -50, -60, false}, {100, 401, 120, 450, false},
    };
    for (const box& b : boxes) {
        gw_reset_for_tests();
        open(GW_DIRECT);
        gw_box(b.x1, b.y1, b.x2, b.y2);
        const auto got = painted(drawn());
        // The corners are whole numbers, so a plain cast matches the rounding of gw_box. For {100,
        // 401, 120, 450} the rows are -50 to -1 and the set is empty; the visible flag confirms
        // that independently of box_pixels.
        const auto expected = box_pixels(static_cast<long long>(b.x1), CANVAS - static_cast<long long>(b.y2),
                                         static_cast<long long>(b.x2), CANVAS - static_cast<long long>(b.y1));
        EXPECT_EQ(got, expected) << b.x1 << "," << b.y1;
        EXPECT_EQ(got.empty(), !b.visible) << b.x1 << "," << b.y1;
    }
}

TEST_F(DrawTest, QuadrilateralCornersConvertInArgumentOrder) {
    open(GW_DIRECT);
    gw_set_color(0, 255, 0);
    // A diamond: its left and right tips and its top and bottom tips.
    gw_fill_quad(100, 200, 120, 220, 140, 200, 120, 180);
    const pixel_grid grid = drawn();
    for (auto [x, y] : {std::pair{100, 200}, {120, 180}, {140, 200}, {120, 220}, {120, 200}})
        EXPECT_EQ(grid.at(x, y), 0x00FF00u) << x << "," << y;
    // Inside the diamond the column and row distances from (120, 200) add up to at most 20. Here
    // they add up to 30, although the point lies within the bounding box; (141, 200) is one column
    // past the right tip.
    EXPECT_EQ(grid.at(105, 185), PF_BLACK);
    EXPECT_EQ(grid.at(141, 200), PF_BLACK);
}

TEST_F(DrawTest, ConversionTruncatesThroughSixtyFourBitsAndKeepsTheLowThirtyTwo) {
    struct row {
        double value;
        int expected;
    };
    const double two_31 = 2147483648.0;
    const double two_32 = 4294967296.0;
    const double two_63 = 9223372036854775808.0;
    // Values that do not fit a signed 64-bit integer, NaN and the infinities included, give 0. The
    // rest lose their fraction towards zero and then their upper 32 bits: 2^31 becomes INT_MIN,
    // -2^31 - 1 becomes INT_MAX, and 2^63 - 2048 ends in the bits of -2048.
    const row rows[] = {
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {std::numeric_limits<double>::infinity(), 0},
        {-std::numeric_limits<double>::infinity(), 0},
        {two_63, 0},
        {-two_63 * 2, 0},
        {1e300, 0},
        {two_32 + 5, 5},
        {two_31, INT_MIN},
        {-two_31 - 1, INT_MAX},
        {3.9, 3},
        {-3.9, -3},
        {two_63 - 2048, -2048},  // doubles just below 2^63 still convert
    };
    for (const row& r : rows) EXPECT_EQ(gw_truncate(r.value), r.expected) << r.value;
}

TEST_F(DrawTest, ConvertedCoordinatesReachThePixels) {
    struct row {
        double world_x;
        int column;
    };
    // A huge or undefined coordinate is not clipped away but wraps to a visible column: 2^32 + 5
    // paints column 5, NaN and 1e300 paint column 0.
    const row rows[] = {{4294967296.0 + 5, 5}, {std::numeric_limits<double>::quiet_NaN(), 0}, {1e300, 0}};
    for (const row& r : rows) {
        gw_reset_for_tests();
        open(GW_DIRECT);
        gw_box(r.world_x, 100, r.world_x, 100);
        EXPECT_EQ(painted(drawn()), (std::set<std::pair<int, int>>{{r.column, CANVAS - 100}})) << r.world_x;
    }
}

TEST_F(DrawTest, EveryBoxReturnsItsBrushAndPenToThePools) {
    open(GW_DIRECT);
    // Successive rounds use different colours, so a brush or pen kept from the round before would
    // not do. The box after the loop shows that a new colour can still be had and painted.
    for (int i = 0; i < 5000; ++i) {
        gw_set_color(i, i, i);
        gw_box(0, 1, 0, 1);
    }
    gw_set_color(1, 2, 3);
    gw_box(10, 10, 12, 12);
    EXPECT_EQ(drawn().at(11, CANVAS - 11), pf_pack_color(1, 2, 3));
}

TEST_F(DrawTest, DirectFlushChangesNeitherSurface) {
    open(GW_DIRECT);
    gw_box(10, 10, 30, 30);
    // In this mode the box is on the window at once, so the flush has nothing to carry over and
    // the memory surface stays black.
    const pixel_grid window_before = grab(draw_dc);
    const pixel_grid memory_before = grab(aux_dc);
    gw_flush();
    EXPECT_TRUE(grab(draw_dc) == window_before);
    EXPECT_TRUE(grab(aux_dc) == memory_before);
    EXPECT_EQ(window_before.at(20, CANVAS - 20), WHITE);
    EXPECT_TRUE(painted(memory_before).empty());
}

TEST_F(DrawTest, BufferedFlushShowsTheBackBufferAndClearsIt) {
    open(GW_BUFFERED);
    gw_box(10, 10, 30, 30);
    EXPECT_TRUE(painted(grab(aux_dc)).empty());  // nothing shows before the flush
    const auto picture = painted(grab(draw_dc));
    EXPECT_EQ(picture, box_pixels(10, 370, 30, 390));
    gw_flush();
    EXPECT_EQ(painted(grab(aux_dc)), picture);
    EXPECT_TRUE(painted(grab(draw_dc)).empty());
    // The first flush left the back buffer black, so a second one without drawing in between
    // blanks the window: a picture has to be drawn anew before each flush.
    gw_flush();
    EXPECT_TRUE(painted(grab(aux_dc)).empty());
    EXPECT_TRUE(painted(grab(draw_dc)).empty());
}

TEST_F(DrawTest, ClearBlackensTheDrawingSurfaceInBothModes) {
    for (int mode : {GW_DIRECT, GW_BUFFERED}) {
        gw_reset_for_tests();
        open(mode);
        // World y runs from 1 to 400 to cover rows 399 to 0; starting at 0 would only add a row
        // below the canvas.
        gw_box(0, 1, 399, 400);
        EXPECT_EQ(painted(grab(draw_dc)).size(), static_cast<std::size_t>(CANVAS * CANVAS)) << mode;
        gw_clear();
        EXPECT_TRUE(painted(grab(draw_dc)).empty()) << mode;
    }
}

TEST_F(DrawTest, SizeSetAfterOpenChangesTheBlockAndTheFlipButNotTheSurfaces) {
    open(GW_BUFFERED);
    gw_set_size(200, 100);
    EXPECT_EQ(pf_surface_pixels(draw_dc).width, CANVAS);
    EXPECT_EQ(pf_surface_pixels(aux_dc).height, CANVAS);
    gw_box(50, 50, 50, 50);  // row 100 - 50 = 50 under the new height
    // Clipping follows the surface, still 400 wide, so column 300 is painted. The flush copies and
    // clears only the 200x100 block now set, and this pixel lies outside it: it never reaches the
    // window and stays in the back buffer.
    gw_box(300, 50, 300, 50);
    EXPECT_EQ(painted(grab(draw_dc)), (std::set<std::pair<int, int>>{{50, 50}, {300, 50}}));
    gw_flush();
    EXPECT_EQ(painted(grab(aux_dc)), (std::set<std::pair<int, int>>{{50, 50}}));    // copied block only
    EXPECT_EQ(painted(grab(draw_dc)), (std::set<std::pair<int, int>>{{300, 50}}));  // cleared block only
}

TEST_F(DrawTest, DrawingWithoutSurfacesDoesNothing) {
    // The fixture has reset the state and nothing was opened, so these calls meet null surfaces
    // and must simply return.
    gw_box(0, 0, 10, 10);
    gw_flush();
    gw_clear();
    EXPECT_EQ(draw_dc, nullptr);
}

TEST_F(DrawTest, SavedCanvasIsWhatTheWindowShows) {
    for (int mode : {GW_DIRECT, GW_BUFFERED}) {
        gw_reset_for_tests();
        open(mode);
        gw_set_color(10, 20, 30);
        gw_box(10, 10, 60, 60);
        gw_flush();
        gw_set_color(200, 0, 0);
        gw_box(100, 100, 160, 160);  // GW_BUFFERED: still in the back buffer, not shown
        std::string png, reason;
        ASSERT_TRUE(gw_encode_canvas_png(png, reason)) << reason;
        const decoded_png saved = read_png_bytes(png);
        ASSERT_TRUE(saved.ok);
        EXPECT_EQ(saved.width, CANVAS);
        EXPECT_EQ(saved.height, CANVAS);
        // gw_window_surface gives the shown surface in either mode, whereas draw_dc would be the
        // back buffer in GW_BUFFERED. Both pixel lists are packed rows of the same width and
        // compare directly.
        EXPECT_EQ(saved.pixels, grab(gw_window_surface()).pixels) << mode;
        // Column 130, row 270 lies in the second box, which only GW_DIRECT shows without another
        // flush; 0x0000C8 is red 200 in the lowest byte.
        EXPECT_EQ(saved.pixels[(CANVAS - 130) * CANVAS + 130], mode == GW_BUFFERED ? PF_BLACK : 0x0000C8u);
        EXPECT_EQ(saved.pixels[(CANVAS - 30) * CANVAS + 30], pf_pack_color(10, 20, 30));
    }
    // The last round leaves a window open; once it is abandoned, encoding must fail and give the
    // reason as text.
    gw_abandon();
    std::string png, reason;
    EXPECT_FALSE(gw_encode_canvas_png(png, reason));
    EXPECT_EQ(reason, "the window is closed");
}

}  // namespace
