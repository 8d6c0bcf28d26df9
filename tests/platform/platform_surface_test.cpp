/*
 * Exercises drawing on memory and window surfaces: the lifetime of brushes, pens and bitmaps,
 * polygon filling and outlining, clipped copies and fills, and the notices that window surfaces
 * send. A typical test makes a surface, selects a brush and a pen, draws, and then reads single
 * pixels or the whole content back through pf_surface_pixels. Most objects are not deleted by the
 * test that made them; the fixture resets the platform state before and after each test instead.
 * The longest test plays two polygon paths against each other and against a simple reference
 * painted pixel by pixel.
 */
#include "platform/surface.h"
#include "platform/pf_test_hooks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

namespace {

// Red sits in the low byte and blue in the third, so a swapped channel order would turn one of
// these constants into another.
constexpr std::uint32_t RED = 0x0000FFu;
constexpr std::uint32_t GREEN = 0x00FF00u;
constexpr std::uint32_t BLUE = 0xFF0000u;

class SurfaceTest : public ::testing::Test {
protected:
    void SetUp() override { pf_reset(); }
    void TearDown() override { pf_reset(); }

    // A memory surface with a fresh bitmap of the given size.
    pf_surface* memory_surface(int width, int height) {
        pf_surface* surface = pf_create_memory_surface();
        pf_bitmap* bitmap = pf_create_bitmap(width, height);
        // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
        // returns void.
        EXPECT_NE(surface, nullptr);
        EXPECT_NE(bitmap, nullptr);
        pf_select_bitmap(surface, bitmap);
        return surface;
    }

    // Rows are stride pixels apart, not width. There is no bounds check, so the surface needs a
    // bitmap and the caller must stay inside it.
    static std::uint32_t at(const pf_surface* surface, int x, int y) {
        const pf_pixels pixels = pf_surface_pixels(surface);
        return pixels.data[y * pixels.stride + x];
    }

    // Copies row by row and leaves out the padding between width and stride, so the result can be
    // compared directly with a plain width * height vector.
    static std::vector<std::uint32_t> contents(const pf_surface* surface) {
        const pf_pixels pixels = pf_surface_pixels(surface);
        std::vector<std::uint32_t> all;
        for (int y = 0; y < pixels.height; ++y)
            all.insert(all.end(), pixels.data + y * pixels.stride, pixels.data + y * pixels.stride + pixels.width);
        return all;
    }

    // Selects a brush and a pen made for this call; returns them for deletion.
    static void use_colors(pf_surface* surface, std::uint32_t fill, std::uint32_t outline, int pen_width = 0) {
        // Neither handle is kept here, so a test that has to delete its brush or pen creates and
        // selects it by itself.
        pf_select_brush(surface, pf_create_solid_brush(fill));
        pf_select_pen(surface, pf_create_solid_pen(pen_width, outline));
    }
};

TEST_F(SurfaceTest, PackedColorKeepsTheLowEightBitsOfEachComponent) {
    struct row {
        int red, green, blue;
        std::uint32_t packed;
    };
    // Only the low byte of each component counts: 300 is 0x12C and leaves 0x2C, -1 leaves 0xFF,
    // and 256 and -256 leave 0. The second row therefore packs to blue FF, green 2C, red 00.
    const row rows[] = {
        {255, 255, 255, 0xFFFFFFu},
        {256, 300, -1, 0xFF2C00u},
        {1, 2, 3, 0x030201u},
        {-256, 511, 0x12345678, 0x78FF00u},
    };
    for (const row& r : rows) EXPECT_EQ(pf_pack_color(r.red, r.green, r.blue), r.packed) << r.red;
}

TEST_F(SurfaceTest, SelectReturnsTheReplacedObjectAndSelectedObjectsCannotBeDeleted) {
    pf_surface* surface = memory_surface(4, 4);
    pf_brush* brush = pf_create_solid_brush(RED);
    pf_pen* pen = pf_create_solid_pen(0, RED);
    // A fresh surface holds the stock brush and pen, so these are what the first selection hands
    // back.
    EXPECT_EQ(pf_select_brush(surface, brush), pf_stock_brush());
    EXPECT_EQ(pf_select_pen(surface, pen), pf_stock_pen());
    EXPECT_FALSE(pf_delete_brush(brush));
    EXPECT_FALSE(pf_delete_pen(pen));
    // Putting the stock objects back releases the test's own ones; only after that do the
    // deletions below succeed.
    EXPECT_EQ(pf_select_brush(surface, pf_stock_brush()), brush);
    EXPECT_EQ(pf_select_pen(surface, pf_stock_pen()), pen);
    EXPECT_TRUE(pf_delete_brush(brush));
    EXPECT_TRUE(pf_delete_pen(pen));
    EXPECT_FALSE(pf_delete_brush(brush));  // already gone
    EXPECT_FALSE(pf_delete_brush(pf_stock_brush()));

    // Bitmaps follow the same rule: the selected one is refused, the replaced one can go. The
    // width of 2 read afterwards shows that the surface now works on the second bitmap.
    pf_bitmap* second = pf_create_bitmap(2, 2);
    pf_bitmap* first = pf_select_bitmap(surface, second);
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(pf_delete_bitmap(second));
    EXPECT_TRUE(pf_delete_bitmap(first));
    EXPECT_EQ(pf_surface_pixels(surface).width, 2);
    EXPECT_TRUE(pf_delete_surface(surface));
    EXPECT_TRUE(pf_delete_bitmap(second));  // deleting the surface let go of it
}

TEST_F(SurfaceTest, ObjectPoolsRecycleSoCreatingAndDeletingNeverRunsOut) {
    // Both objects are given back in each round, so one of each is alive at a time. If deletion
    // did not free the slot, a pool smaller than the loop count would run dry and creation would
    // return null.
    for (int i = 0; i < 100000; ++i) {
        pf_brush* brush = pf_create_solid_brush(static_cast<std::uint32_t>(i));
        pf_pen* pen = pf_create_solid_pen(0, static_cast<std::uint32_t>(i));
        ASSERT_NE(brush, nullptr) << i;
        ASSERT_NE(pen, nullptr) << i;
        ASSERT_TRUE(pf_delete_brush(brush));
        ASSERT_TRUE(pf_delete_pen(pen));
    }
}

TEST_F(SurfaceTest, BitmapSizesOutsideTheLimitsAreRefused) {
    // The last size is one past the limit on one side and only 1 on the other, so it is the side
    // length that gets it refused, not a large area.
    const int sizes[][2] = {{0, 5}, {5, 0}, {-1, 5}, {PF_MAX_BITMAP_SIDE + 1, 1}};
    for (const auto& size : sizes) EXPECT_EQ(pf_create_bitmap(size[0], size[1]), nullptr) << size[0];
    pf_bitmap* bitmap = pf_create_bitmap(3, 2);
    const pf_pixels pixels = pf_bitmap_pixels(bitmap);
    // Six is 3 * 2, the whole bitmap, provided its rows follow each other without padding. A new
    // bitmap has to start out black.
    EXPECT_TRUE(std::all_of(pixels.data, pixels.data + 6, [](std::uint32_t p) { return p == PF_BLACK; }));
}

TEST_F(SurfaceTest, BoxCornersEightApartPaintNineColumnsAndRowsInclusive) {
    pf_surface* surface = memory_surface(20, 20);
    use_colors(surface, RED, RED);
    // Both end coordinates belong to the box: x from 2 to 10 is 9 columns and y from 3 to 11 is 9
    // rows, 81 pixels in all.
    const pf_point box[] = {{2, 3}, {10, 3}, {10, 11}, {2, 11}};
    ASSERT_TRUE(pf_polygon(surface, box, 4));
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x)
            EXPECT_EQ(at(surface, x, y), (x >= 2 && x <= 10 && y >= 3 && y <= 11) ? RED : PF_BLACK) << x << "," << y;
}

TEST_F(SurfaceTest, OutlineTakesThePenAndInteriorTheBrush) {
    pf_surface* surface = memory_surface(8, 8);
    use_colors(surface, RED, GREEN);
    // The outline lies on coordinates 1 and 5, which leaves 2 to 4 for the brush. (2, 4) touches
    // the outline from inside and (6, 3) is the first column outside, so an error of one pixel
    // shows at either.
    const pf_point box[] = {{1, 1}, {1, 5}, {5, 5}, {5, 1}};
    ASSERT_TRUE(pf_polygon(surface, box, 4));
    EXPECT_EQ(at(surface, 1, 1), GREEN);
    EXPECT_EQ(at(surface, 5, 5), GREEN);
    EXPECT_EQ(at(surface, 3, 1), GREEN);
    EXPECT_EQ(at(surface, 5, 3), GREEN);
    EXPECT_EQ(at(surface, 3, 3), RED);
    EXPECT_EQ(at(surface, 2, 4), RED);
    EXPECT_EQ(at(surface, 6, 3), PF_BLACK);
}

TEST_F(SurfaceTest, EvenOddRuleLeavesTheCentreOfAPentagramUnfilled) {
    pf_surface* surface = memory_surface(41, 41);
    use_colors(surface, RED, GREEN);
    // Star drawn by joining every second vertex of a pentagon centred on (20, 20).
    const pf_point star[] = {{20, 0}, {32, 36}, {1, 14}, {39, 14}, {8, 36}};
    ASSERT_TRUE(pf_polygon_general(surface, star, 5));
    // On row 21 the edges cross at about x = 10.9, 13, 27 and 29.1. Column 20 has two crossings on
    // each side, an even number, so it stays unpainted.
    EXPECT_EQ(at(surface, 20, 21), PF_BLACK);  // the pentagon inside crosses two edges
    // On row 6 the edges cross at x = 18 and 22, which puts column 20 between a single pair.
    EXPECT_EQ(at(surface, 20, 6), RED);        // inside the top point
    for (const pf_point& vertex : star) EXPECT_EQ(at(surface, vertex.x, vertex.y), GREEN);
    EXPECT_EQ(at(surface, 0, 40), PF_BLACK);
}

TEST_F(SurfaceTest, SlantedEdgesFollowTheExactLine) {
    pf_surface* surface = memory_surface(16, 16);
    use_colors(surface, BLUE, GREEN);
    const pf_point triangle[] = {{0, 0}, {12, 6}, {0, 6}};
    ASSERT_TRUE(pf_polygon(surface, triangle, 3));
    // The edge from (0,0) to (12,6) has one row per two columns, rounded halves up.
    for (int x = 0; x <= 12; ++x) EXPECT_EQ(at(surface, x, (x + 1) / 2), GREEN) << x;
    EXPECT_EQ(at(surface, 13, 6), PF_BLACK);
    EXPECT_EQ(at(surface, 1, 4), BLUE);
    EXPECT_EQ(at(surface, 8, 2), PF_BLACK);  // above the slanted edge
}

TEST_F(SurfaceTest, PolygonsFarOutsideTheSurfaceAreClippedWithoutError) {
    pf_surface* surface = memory_surface(10, 10);
    use_colors(surface, RED, RED);
    // Each side is 4294967295 long, more than a 32-bit int can hold, so differences between these
    // corners need a wider type. The surface lies wholly in the interior and must come out in the
    // fill colour.
    const pf_point huge[] = {{INT_MIN, INT_MIN}, {INT_MAX, INT_MIN}, {INT_MAX, INT_MAX}, {INT_MIN, INT_MAX}};
    ASSERT_TRUE(pf_polygon_general(surface, huge, 4));
    const auto all = contents(surface);
    EXPECT_TRUE(std::all_of(all.begin(), all.end(), [](std::uint32_t p) { return p == RED; }));

    // A new black surface is needed because the first one is now red all over.
    pf_surface* other = memory_surface(10, 10);
    use_colors(other, RED, RED);
    const pf_point away[] = {{20, 20}, {30, 20}, {30, 30}, {20, 30}};
    ASSERT_TRUE(pf_polygon(other, away, 4));
    // The y range of -40 to 30 includes the surface's rows while every x is negative, so only
    // clipping at the left side keeps this triangle out.
    const pf_point diagonal_away[] = {{-50, 0}, {-10, -40}, {-30, 30}};
    ASSERT_TRUE(pf_polygon(other, diagonal_away, 3));
    const auto none = contents(other);
    EXPECT_TRUE(std::all_of(none.begin(), none.end(), [](std::uint32_t p) { return p == PF_BLACK; }));
}

TEST_F(SurfaceTest, PolygonRefusesTooFewOrTooManyPoints) {
    pf_surface* surface = memory_surface(4, 4);
    // One element more than the limit, so even the refused call points at real storage. All points
    // are (0, 0), which makes the accepted polygon collapse to one spot; that is not an error.
    pf_point points[PF_MAX_POLYGON_POINTS + 1] = {};
    EXPECT_FALSE(pf_polygon(surface, points, 1));
    EXPECT_FALSE(pf_polygon(surface, points, PF_MAX_POLYGON_POINTS + 1));
    EXPECT_FALSE(pf_polygon(nullptr, points, 4));
    EXPECT_TRUE(pf_polygon(surface, points, PF_MAX_POLYGON_POINTS));
}

// The rectangle fast path against the general polygon path: random boxes in
// every vertex order, with corners inside, beside and far outside the
// surface, zero-width ones, same and different pen colours, painted one over
// another; after each box the two surfaces must be equal pixel for pixel.
TEST_F(SurfaceTest, RectangleFastPathPaintsExactlyWhatTheGeneralPathPaints) {
    constexpr int WIDTH = 37;
    constexpr int HEIGHT = 29;
    constexpr int BOXES = 20000;
    pf_surface* fast = memory_surface(WIDTH, HEIGHT);
    pf_surface* general = memory_surface(WIDTH, HEIGHT);
    // The fixed seed gives the same boxes on every run, so the box number in a failure message can
    // be reached again. Taking remainders instead of using a library distribution keeps the
    // numbers equal across standard libraries.
    std::mt19937 random(20240613);
    // Of eight equally likely cases, one covers all 32 bits, one gives -199 to 0, and six stay
    // near the surface. For a side of 37 those six give -10 to 46, just past both borders.
    auto coordinate = [&](int side) -> int {
        switch (random() % 8) {
            case 0: return static_cast<int>(random());  // anywhere in 32 bits
            case 1: return -static_cast<int>(random() % 200);
            default: return static_cast<int>(random() % (side + 20)) - 10;
        }
    };
    std::vector<std::uint32_t> reference(WIDTH * HEIGHT, PF_BLACK);
    int painted_boxes = 0;
    for (int n = 0; n < BOXES; ++n) {
        const int x1 = coordinate(WIDTH);
        const int y1 = coordinate(HEIGHT);
        // Repeating a coordinate makes boxes of a single column or row, and of a single pixel when
        // both repeat.
        const int x2 = random() % 6 == 0 ? x1 : coordinate(WIDTH);
        const int y2 = random() % 6 == 0 ? y1 : coordinate(HEIGHT);
        const pf_point corners[4] = {{x1, y1}, {x2, y1}, {x2, y2}, {x1, y2}};
        const int start = static_cast<int>(random() % 4);
        const bool backwards = random() % 2 == 0;
        pf_point walk[4];
        // Walks the corners from any start in either direction; 4 - i keeps the index from going
        // negative. Start 1 backwards visits corners 1, 0, 3, 2.
        for (int i = 0; i < 4; ++i) walk[i] = corners[(start + (backwards ? 4 - i : i)) % 4];

        const std::uint32_t fill = random() & 0xFFFFFFu;
        // About half of the boxes use one colour for fill and outline, so both the equal and the
        // differing case get many samples.
        const std::uint32_t outline = random() % 2 ? fill : random() & 0xFFFFFFu;
        const int pen_width = static_cast<int>(random() % 2);
        for (pf_surface* surface : {fast, general}) {
            pf_brush* brush = pf_create_solid_brush(fill);
            pf_pen* pen = pf_create_solid_pen(pen_width, outline);
            pf_brush* old_brush = pf_select_brush(surface, brush);
            pf_pen* old_pen = pf_select_pen(surface, pen);
            if (surface == fast)
                ASSERT_TRUE(pf_polygon(surface, walk, 4));
            else
                ASSERT_TRUE(pf_polygon_general(surface, walk, 4));
            // A selected object cannot be deleted, so the old pair goes back first. Without this
            // the two deletions would fail.
            pf_select_brush(surface, old_brush);
            pf_select_pen(surface, old_pen);
            ASSERT_TRUE(pf_delete_brush(brush));
            ASSERT_TRUE(pf_delete_pen(pen));
        }
        // Exact reference: the closed box, boundary in the pen colour.
        const long long left = std::min(x1, x2), right = std::max(x1, x2);
        const long long top = std::min(y1, y2), bottom = std::max(y1, y2);
        bool visible = false;
        for (int y = 0; y < HEIGHT; ++y) {
            for (int x = 0; x < WIDTH; ++x) {
                if (x < left || x > right || y < top || y > bottom) continue;
                // For a box of one column or row every pixel meets this test, so it is painted in
                // the pen colour alone.
                const bool edge = x == left || x == right || y == top || y == bottom;
                // The reference is not cleared between boxes, just like the two surfaces, so a
                // pixel spoiled by one box stays visible in later comparisons.
                reference[y * WIDTH + x] = edge ? outline : fill;
                visible = true;
            }
        }
        painted_boxes += visible;
        // The general path is checked against the reference first, then the fast path against the
        // general one, so a failure tells which of them went wrong.
        ASSERT_EQ(contents(general), reference) << "box " << n << ": " << x1 << "," << y1 << " " << x2 << "," << y2;
        ASSERT_EQ(contents(fast), contents(general)) << "box " << n << ": " << x1 << "," << y1 << " " << x2 << "," << y2
                                                     << " start " << start << " backwards " << backwards;
    }
    EXPECT_GT(painted_boxes, BOXES / 2);  // most boxes reach the surface, so the comparison has substance
}

TEST_F(SurfaceTest, BlockCopyIsClippedToBothSurfaces) {
    pf_surface* source = memory_surface(6, 4);
    pf_surface* destination = memory_surface(4, 6);
    use_colors(source, RED, RED);
    const pf_point all[] = {{0, 0}, {5, 0}, {5, 3}, {0, 3}};
    pf_polygon(source, all, 4);
    // The asked size of 100 by 100 shrinks to 4 by 4: the width comes from the destination and the
    // height from the source. Rows 4 and 5 of the destination stay black.
    ASSERT_TRUE(pf_copy_block(destination, 100, 100, source));
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(at(destination, x, y), y < 4 ? RED : PF_BLACK) << x << "," << y;

    pf_surface* small = memory_surface(6, 4);
    // Width 2 and height 1 cover only (0, 0) and (1, 0). The black pixels checked next are the
    // nearest ones to the right and below.
    ASSERT_TRUE(pf_copy_block(small, 2, 1, source));
    EXPECT_EQ(at(small, 1, 0), RED);
    EXPECT_EQ(at(small, 2, 0), PF_BLACK);
    EXPECT_EQ(at(small, 0, 1), PF_BLACK);
    EXPECT_TRUE(pf_copy_block(small, -3, 5, source));  // nothing to copy is no error
    EXPECT_FALSE(pf_copy_block(small, 2, 2, nullptr));
}

TEST_F(SurfaceTest, FillBlackSetsOnlyTheClippedBlock) {
    pf_surface* surface = memory_surface(5, 5);
    use_colors(surface, BLUE, BLUE);
    const pf_point all[] = {{0, 0}, {4, 0}, {4, 4}, {0, 4}};
    pf_polygon(surface, all, 4);
    // The block starts at the top left corner, so 3 by 2 means columns 0 to 2 and rows 0 to 1.
    ASSERT_TRUE(pf_fill_black(surface, 3, 2));
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x) EXPECT_EQ(at(surface, x, y), (x < 3 && y < 2) ? PF_BLACK : BLUE) << x << "," << y;
    ASSERT_TRUE(pf_fill_black(surface, 50, 50));
    const auto cleared = contents(surface);
    EXPECT_TRUE(std::all_of(cleared.begin(), cleared.end(), [](std::uint32_t p) { return p == PF_BLACK; }));
}

TEST_F(SurfaceTest, SurfaceWithoutBitmapDrawsNothingAndReportsNoPixels) {
    pf_surface* surface = pf_create_memory_surface();
    use_colors(surface, RED, RED);
    const pf_point box[] = {{0, 0}, {3, 0}, {3, 3}, {0, 3}};
    // Drawing without a bitmap counts as success. A caller that needs to know whether there are
    // pixels has to look for a null data pointer.
    EXPECT_TRUE(pf_polygon(surface, box, 4));
    EXPECT_EQ(pf_surface_pixels(surface).data, nullptr);
    EXPECT_TRUE(pf_fill_black(surface, 4, 4));
}

// A window surface draws on the pixels it is handed (clipped to their width,
// whatever the stride) and tells its listener of every change: a shape
// without forcing a present, a copy or a fill forcing one. Detached, it
// draws nowhere and tells nobody; a memory surface has nobody to tell.
TEST_F(SurfaceTest, WindowSurfaceDrawsOnItsPixelsAndTellsItsListener) {
    // The stride leaves two pixels after each row that belong to the store but not to the window.
    // They start green so that a stray write shows.
    constexpr int WIDTH = 8, HEIGHT = 6, STRIDE = 10;
    std::vector<std::uint32_t> store(STRIDE * HEIGHT, GREEN);
    struct tally {
        int changes = 0;
        int forced = 0;
    } told, other;
    // The lambda captures nothing; the tally to update arrives through the context pointer given
    // with the listener.
    const auto count = [](void* context, bool force) {
        auto* t = static_cast<tally*>(context);
        ++t->changes;
        t->forced += force ? 1 : 0;
    };
    pf_surface* surface = pf_create_window_surface({store.data(), WIDTH, HEIGHT, STRIDE}, {count, &told});
    // Shares the pixels but has its own tally, so it shows that notices and detaching go by
    // listener and not by pixel store.
    pf_surface* bystander = pf_create_window_surface({store.data(), WIDTH, HEIGHT, STRIDE}, {count, &other});
    ASSERT_TRUE(pf_is_window_surface(surface));
    EXPECT_EQ(pf_surface_pixels(surface).data, store.data());
    EXPECT_EQ(pf_surface_pixels(surface).stride, STRIDE);

    pf_surface* source = memory_surface(2, 2);
    use_colors(source, RED, RED);
    const pf_point dot[] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    ASSERT_TRUE(pf_polygon(source, dot, 4));
    EXPECT_EQ(told.changes, 0) << "a memory surface tells nobody";

    use_colors(surface, BLUE, BLUE);
    const pf_point square[] = {{2, 2}, {4, 2}, {4, 4}, {2, 4}};
    struct step {
        const char* name;
        std::function<bool()> draw;
        int changes, forced;
    };
    // The counts are running totals, so the steps depend on their order: the polygon adds a change
    // only, the copy and the fill add a forced one each.
    const step steps[] = {
        {"polygon", [&] { return pf_polygon(surface, square, 4); }, 1, 0},
        {"copy", [&] { return pf_copy_block(surface, 2, 2, source); }, 2, 1},
        {"fill", [&] { return pf_fill_black(surface, 100, 1); }, 3, 2},
    };
    for (const step& s : steps) {
        ASSERT_TRUE(s.draw()) << s.name;
        EXPECT_EQ(told.changes, s.changes) << s.name;
        EXPECT_EQ(told.forced, s.forced) << s.name;
    }
    EXPECT_EQ(other.changes, 0);
    // What the three steps leave: the square keeps its blue corner, the red copy survives on row
    // 1, and the fill has blackened row 0 up to column 7. (2, 1) lies beside the copy and above
    // the square, so it is still green.
    EXPECT_EQ(store[2 * STRIDE + 2], BLUE);
    EXPECT_EQ(store[1 * STRIDE + 1], RED);
    EXPECT_EQ(store[WIDTH - 1], PF_BLACK);
    EXPECT_EQ(store[WIDTH], GREEN) << "beyond the width, inside the stride";
    EXPECT_EQ(store[1 * STRIDE + 2], GREEN);

    // Surfaces are picked by their listener's context, here the address of the tally.
    pf_detach_window_surfaces(&told);
    EXPECT_EQ(pf_surface_pixels(surface).data, nullptr);
    EXPECT_EQ(pf_surface_pixels(bystander).data, store.data()) << "another listener's surface stays";
    const std::vector<std::uint32_t> before = store;
    EXPECT_TRUE(pf_polygon(surface, square, 4));
    EXPECT_TRUE(pf_fill_black(surface, WIDTH, HEIGHT));
    EXPECT_EQ(told.changes, 3);
    EXPECT_EQ(store, before);
    EXPECT_FALSE(pf_delete_surface(surface)) << "a window surface is freed by the window core";
    EXPECT_TRUE(pf_free_window_surface(surface));
    EXPECT_TRUE(pf_free_window_surface(bystander));
}

}  // namespace
