// Drawing state, the world-to-device transform and the filled primitives.
#include "graphics/gw_state.h"

#include <cmath>

int canvas_width = GW_DEFAULT_CANVAS_SIZE;
int canvas_height = GW_DEFAULT_CANVAS_SIZE;
int origin_x = GW_DEFAULT_ORIGIN;
int origin_y = GW_DEFAULT_ORIGIN;
int color_r = GW_DEFAULT_COMPONENT;
int color_g = GW_DEFAULT_COMPONENT;
int color_b = GW_DEFAULT_COMPONENT;
int pen_width = GW_PEN_WIDTH;

namespace {

// 32-bit arithmetic that wraps instead of overflowing.
int wrapping_add(int a, int b) { return static_cast<int>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b)); }
int wrapping_sub(int a, int b) { return static_cast<int>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b)); }

// Halves go upwards: 2.5 -> 3, -0.5 -> 0, -2.5 -> -2. Inside +-2^62 the floor
// is taken on the truncated integer, which avoids the library call per
// coordinate; the result is that of floor followed by the conversion.
int round_half_up(double value) {
    constexpr double FAST_RANGE = 4611686018427387904.0;  // 2^62
    const double shifted = value + 0.5;
    if (!(shifted > -FAST_RANGE && shifted < FAST_RANGE)) return gw_truncate(std::floor(shifted));
    auto whole = static_cast<std::int64_t>(shifted);
    if (static_cast<double>(whole) > shifted) --whole;
    return static_cast<int>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(whole)));
}

}  // namespace

void gw_set_size(int width, int height) {
    canvas_width = width;
    canvas_height = height;
}

void gw_set_origin(int x, int y) {
    origin_x = x;
    origin_y = y;
}

void gw_set_color(int red, int green, int blue) {
    color_r = red;
    color_g = green;
    color_b = blue;
}

std::uint32_t gw_packed_color() { return pf_pack_color(color_r, color_g, color_b); }

int gw_device_x(double x) { return wrapping_add(round_half_up(x), origin_x); }

// The flip uses canvas_height itself, so world y 0 lands one row below the canvas.
int gw_device_y(double y) { return wrapping_sub(wrapping_sub(canvas_height, round_half_up(y)), origin_y); }

void gw_box(double x1, double y1, double x2, double y2) { gw_fill_quad(x1, y1, x2, y1, x2, y2, x1, y2); }

void gw_fill_quad(double x1, double y1, double x2, double y2, double x3, double y3, double x4, double y4) {
    pf_brush* brush = pf_create_solid_brush(gw_packed_color());
    const gw_point corners[4] = {
        {gw_device_x(x1), gw_device_y(y1)},
        {gw_device_x(x2), gw_device_y(y2)},
        {gw_device_x(x3), gw_device_y(y3)},
        {gw_device_x(x4), gw_device_y(y4)},
    };
    gw_polygon(corners, 4, brush);
}

void gw_polygon(const gw_point* points, int count, pf_brush* brush) {
    pf_point device[PF_MAX_POLYGON_POINTS];
    const int kept = count < 0 ? 0 : (count > PF_MAX_POLYGON_POINTS ? PF_MAX_POLYGON_POINTS : count);
    for (int i = 0; i < kept; ++i) device[i] = {points[i].x, points[i].y};

    pf_pen* pen = pf_create_solid_pen(pen_width, gw_packed_color());
    pf_pen* kept_pen = pf_select_pen(draw_dc, pen);
    pf_brush* kept_brush = pf_select_brush(draw_dc, brush);
    // More points than the platform takes draw nothing, as the platform refuses them.
    pf_polygon(draw_dc, device, count == kept ? count : 0);
    pf_select_brush(draw_dc, kept_brush);
    pf_delete_brush(brush);
    pf_select_pen(draw_dc, kept_pen);
    pf_delete_pen(pen);
}

void gw_flush() {
    if (gw_mode != GW_BUFFERED) return;
    pf_copy_block(aux_dc, canvas_width, canvas_height, draw_dc);
    gw_clear();
}

void gw_clear() {
    pf_remove_clip_region(draw_dc);
    pf_fill_black(draw_dc, canvas_width, canvas_height);
}
