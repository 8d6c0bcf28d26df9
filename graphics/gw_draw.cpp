// Drawing state, the world-to-device transform and the filled primitives.
#include "graphics/gw_state.h"

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
int wrapping_add(int a, int b) {
    return static_cast<int>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
int wrapping_sub(int a, int b) {
    return static_cast<int>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

// Halves go upwards: 2.5 -> 3, -0.5 -> 0, -2.5 -> -2. Inside +-2^62 the floor
// is taken on the truncated integer, which avoids the library call per
// coordinate; the result is that of floor followed by the conversion.
int round_half_up(double value) {
    constexpr double FAST_RANGE = 4611686018427387904.0;  // 2^62
    const double shifted = value + 0.5;
    if (!(std::fabs(shifted) < FAST_RANGE)) [[unlikely]]
        return gw_truncate(std::floor(shifted));
    auto whole = static_cast<std::int64_t>(shifted);
    whole -= static_cast<double>(whole) > shifted;
    return static_cast<int>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(whole)));
}

int device_x(double x, int origin) { return wrapping_add(round_half_up(x), origin); }

// The flip uses the canvas height itself, so world y 0 lands one row below the canvas.
int device_y(double y, int height, int origin) { return wrapping_sub(wrapping_sub(height, round_half_up(y)), origin); }

// The corners (x1, y1), (x2, y1), (x2, y2), (x1, y2) of a box in device
// points; each coordinate occurs twice and converts once.
[[gnu::noinline]] void box_corners_one_by_one(double x1, double y1, double x2, double y2, gw_point* corners) {
    const int left = device_x(x1, origin_x);
    const int right = device_x(x2, origin_x);
    const int first_row = device_y(y1, canvas_height, origin_y);
    const int second_row = device_y(y2, canvas_height, origin_y);
    corners[0] = {left, first_row};
    corners[1] = {right, first_row};
    corners[2] = {right, second_row};
    corners[3] = {left, second_row};
}

#if defined(__SSE2__)
// Two coordinates at a time, as round_half_up does one. Inside +-2^31 the
// 32-bit truncation is exact, and where it went up the floor is one less.
// False when a lane lies outside (or is NaN).
bool round_pair_half_up(__m128d values, __m128i* rounded) {
    constexpr int BOTH_LANES = 0b11;
    constexpr double PAIR_RANGE = 2147483648.0;  // 2^31
    const __m128d shifted = _mm_add_pd(values, _mm_set1_pd(0.5));
    const __m128d magnitude = _mm_andnot_pd(_mm_set1_pd(-0.0), shifted);
    if (_mm_movemask_pd(_mm_cmplt_pd(magnitude, _mm_set1_pd(PAIR_RANGE))) != BOTH_LANES) [[unlikely]]
        return false;
    const __m128i truncated = _mm_cvttpd_epi32(shifted);
    const __m128d went_up = _mm_cmpgt_pd(_mm_cvtepi32_pd(truncated), shifted);
    // The two 64-bit masks to the two low 32-bit lanes: -1 where it went up.
    const __m128i step = _mm_shuffle_epi32(_mm_castpd_si128(went_up), _MM_SHUFFLE(3, 3, 2, 0));
    *rounded = _mm_add_epi32(truncated, step);
    return true;
}

void box_corners(double x1, double y1, double x2, double y2, gw_point* corners) {
    __m128i columns, rows;
    if (!round_pair_half_up(_mm_set_pd(x2, x1), &columns) || !round_pair_half_up(_mm_set_pd(y2, y1), &rows))
        [[unlikely]] {
        box_corners_one_by_one(x1, y1, x2, y2, corners);
        return;
    }
    // Lane arithmetic wraps, as the one-by-one transform does.
    columns = _mm_add_epi32(columns, _mm_set1_epi32(origin_x));
    rows = _mm_sub_epi32(_mm_set1_epi32(wrapping_sub(canvas_height, origin_y)), rows);
    const __m128i left_first_right_second = _mm_unpacklo_epi32(columns, rows);
    const __m128i first_pair = _mm_shuffle_epi32(left_first_right_second, _MM_SHUFFLE(1, 2, 1, 0));
    const __m128i second_pair = _mm_shuffle_epi32(left_first_right_second, _MM_SHUFFLE(3, 0, 3, 2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(corners), first_pair);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(corners + 2), second_pair);
}
#else
void box_corners(double x1, double y1, double x2, double y2, gw_point* corners) {
    box_corners_one_by_one(x1, y1, x2, y2, corners);
}
#endif

std::uint32_t packed_color() { return pf_pack_color(color_r, color_g, color_b); }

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

int gw_device_x(double x) { return device_x(x, origin_x); }

int gw_device_y(double y) { return device_y(y, canvas_height, origin_y); }

// The same steps as gw_fill_quad with the corners (x1, y1), (x2, y1),
// (x2, y2), (x1, y2).
void gw_box(double x1, double y1, double x2, double y2) {
    pf_brush* brush = pf_create_solid_brush(packed_color());
    gw_point corners[4];
    box_corners(x1, y1, x2, y2, corners);
    gw_polygon(corners, 4, brush);
}

void gw_fill_quad(double x1, double y1, double x2, double y2, double x3, double y3, double x4, double y4) {
    pf_brush* brush = pf_create_solid_brush(packed_color());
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

    pf_pen* pen = pf_create_solid_pen(pen_width, packed_color());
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

void gw_clear() { pf_fill_black(draw_dc, canvas_width, canvas_height); }
