// gw_box converts its corners on a path of its own: it must paint exactly
// what gw_fill_quad paints for the same four corners.
#include "graphics/gw_test_hooks.h"
#include "platform/surface.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

constexpr int CANVAS = 400;

// In GW_DIRECT the primitives draw on the window surface itself.
std::vector<std::uint32_t> canvas_pixels() {
    // The view points into the live surface, so the rows are copied out. Stepping by stride but
    // taking only width pixels leaves row padding out of the comparison.
    const pf_pixels view = pf_surface_pixels(gw_window_surface());
    std::vector<std::uint32_t> out;
    for (int y = 0; y < view.height; ++y)
        out.insert(out.end(), view.data + y * view.stride, view.data + y * view.stride + view.width);
    return out;
}

class BoxPath : public ::testing::Test {
protected:
    void SetUp() override {
        gw_reset_for_tests();
        gw_choose_display(gw_display::headless);
        gw_set_size(CANVAS, CANVAS);
        gw_open(GW_DIRECT);
    }
    void TearDown() override { gw_reset_for_tests(); }

    // Paints with both routines on a cleared canvas and compares.
    void expect_same(double x1, double y1, double x2, double y2) {
        // Clearing before each routine keeps the first picture from hiding pixels the second one
        // misses.
        pf_fill_black(gw_window_surface(), CANVAS, CANVAS);
        gw_box(x1, y1, x2, y2);
        const std::vector<std::uint32_t> by_box = canvas_pixels();
        pf_fill_black(gw_window_surface(), CANVAS, CANVAS);
        // The corners run round the perimeter, since swapping the last two would make a crossed
        // shape.
        gw_fill_quad(x1, y1, x2, y1, x2, y2, x1, y2);
        EXPECT_EQ(by_box, canvas_pixels()) << x1 << " " << y1 << " " << x2 << " " << y2;
    }
};

TEST_F(BoxPath, EdgeValuesPaintLikeTheQuadrilateral) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Halves test rounding, and the huge, infinite and NaN values test the conversion to int.
    const double edges[] = {
        -0.5,   0.5,     2.5, -1.5, 399.5, 400.0, -2147483648.5,    2147483647.5, 4294967296.0 + 10, -4294967296.0 - 3,
        9.3e18, -9.3e18, inf, -inf, nan,   1e300, 7.499999999999999};
    gw_set_color(200, 100, 50);
    for (int origin : {0, 383}) {
        // Origin 383 gives -191 for y, because integer division truncates toward zero.
        gw_set_origin(origin, -origin / 2);
        for (double a : edges)
            for (double b : {3.0, 390.0, a}) expect_same(a, b, b, a);
    }
}

TEST_F(BoxPath, RandomBoxesPaintLikeTheQuadrilateral) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> near(-20.0, 420.0);
    gw_set_origin(0, 0);
    for (int n = 0; n < 3000; ++n) {
        // Red runs from -100 to 499, so both routines also meet components outside a byte.
        gw_set_color(static_cast<int>(rng() % 600) - 100, static_cast<int>(rng() % 256), 7);
        // A third of the boxes get x1 on a multiple of one half, where rounding decides the
        // column: 10.3 becomes round(20.6) / 2 = 10.5.
        const double x1 = n % 3 == 0 ? std::round(near(rng) * 2) / 2 : near(rng);
        expect_same(x1, near(rng), near(rng), near(rng));
    }
}

}  // namespace
