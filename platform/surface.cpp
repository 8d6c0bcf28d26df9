/*
 * Draws polygons, block copies and black fills into 32-bit pixel memory that belongs to a window
 * or to a bitmap selected into a memory surface. Surfaces and bitmaps come from the shared pools
 * in pf_detail, and the entry points check a handle against its pool before using it. A polygon
 * takes the cheapest path that fits: one solid block, an outlined rectangle, or an even-odd fill
 * followed by its edges. Every path ends in clipped block fills, so coordinates may lie far
 * outside the surface. Drawing on a surface with pixels then calls its listener, if it has one.
 */
#include "platform/surface.h"

#include "platform/pf_test_hooks.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using pf_detail::bitmaps;
using pf_detail::brushes;
using pf_detail::pens;
using pf_detail::stock_brush;
using pf_detail::stock_pen;
using pf_detail::surfaces;

constexpr pf_pixels NO_PIXELS{nullptr, 0, 0, 0};
constexpr pf_change_listener NO_LISTENER{nullptr, nullptr};

// Sets the fields of a slot taken from the pool, so nothing from an earlier use shows through.
// Null when the pool has no slot to give.
pf_surface* new_surface(bool is_window, pf_pixels client, pf_change_listener listener) {
    pf_surface* surface = surfaces.take();
    if (surface == nullptr) return nullptr;
    surface->client = client;
    surface->listener = listener;
    surface->bitmap = nullptr;
    surface->brush = &stock_brush;
    surface->pen = &stock_pen;
    // Each surface counts as one selection of its brush and one of its pen; free_surface() takes
    // both back.
    ++stock_brush.selections;
    ++stock_pen.selections;
    surface->is_window = is_window;
    return surface;
}

void free_surface(pf_surface* surface) {
    --surface->brush->selections;
    --surface->pen->selections;
    // The bitmap outlives the surface. Clearing its holder lets it be deleted or selected into
    // another surface.
    if (surface->bitmap != nullptr) surface->bitmap->holder = nullptr;
    surface->client = NO_PIXELS;
    surface->listener = NO_LISTENER;
    surface->bitmap = nullptr;
    surfaces.give(surface);
}

// Memory surfaces and detached window surfaces have no listener.
void changed(const pf_surface* surface, bool force) {
    if (surface->listener.changed != nullptr) surface->listener.changed(surface->listener.context, force);
}

// Integer helpers for exact coverage with coordinates anywhere in the 32-bit
// range: products of two differences need more than 64 bits.
using wide = __int128;

wide floor_div(wide numerator, wide denominator) {  // denominator > 0
    wide quotient = numerator / denominator;
    // Division truncates towards zero, so a negative inexact quotient is one too high: -7 / 2
    // gives -3 and becomes -4.
    if (numerator % denominator != 0 && numerator < 0) --quotient;
    return quotient;
}

wide ceil_div(wide numerator, wide denominator) { return -floor_div(-numerator, denominator); }

// Rounds numerator / denominator to the nearest integer, halves upwards.
wide round_div(wide numerator, wide denominator) {
    // draw_line() passes a signed difference as the denominator, while floor_div() needs a
    // positive one.
    if (denominator < 0) {
        numerator = -numerator;
        denominator = -denominator;
    }
    // Adding one half before the floor sends halves up: 3 / 2 gives 2 and -3 / 2 gives -1.
    return floor_div(2 * numerator + denominator, 2 * denominator);
}

// Four pixels, stored with one 16-byte write.
using pixel_quad = std::uint32_t __attribute__((vector_size(16)));
constexpr std::size_t QUAD = 4;

// memcpy because a row may start at any pixel, which need not be aligned to 16 bytes.
void put_quad(std::uint32_t* at, const pixel_quad& quad) { std::memcpy(at, &quad, sizeof quad); }

// Whole quads from the left, then one quad that ends on the last pixel and
// may overlap the one before.
void fill_row(std::uint32_t* row, std::size_t count, const pixel_quad& quad) {
    if (count < QUAD) {
        for (std::size_t i = 0; i < count; ++i) row[i] = quad[0];
        return;
    }
    // The strict comparison leaves the last one to four pixels to the closing quad. For 9 pixels
    // the loop writes at 0 and 4 and the closing quad at 5; for 8 it writes at 0 only and the
    // closing quad at 4.
    for (std::size_t i = 0; i + QUAD < count; i += QUAD) put_quad(row + i, quad);
    put_quad(row + count - QUAD, quad);
}

// The store pattern is chosen once per block: rows of 5 to 12 pixels (a
// box's are 9) take two or three quads with no loop inside the row.
void fill_block(std::uint32_t* row, std::size_t count, long long rows, long long stride, std::uint32_t color) {
    const pixel_quad quad = {color, color, color, color};
    // Both quads stay inside the row: 5 pixels are covered from 0 and from 1, 8 pixels from 0 and
    // from 4.
    if (count > QUAD && count <= 2 * QUAD) {
        for (; rows > 0; --rows, row += stride) {
            put_quad(row, quad);
            put_quad(row + count - QUAD, quad);
        }
    } else if (count > 2 * QUAD && count <= 3 * QUAD) {
        // For 9 pixels the quads start at 0, 4 and 5. The first two cover eight pixels and the
        // last one reaches the end.
        for (; rows > 0; --rows, row += stride) {
            put_quad(row, quad);
            put_quad(row + QUAD, quad);
            put_quad(row + count - QUAD, quad);
        }
    } else {
        for (; rows > 0; --rows, row += stride) fill_row(row, count, quad);
    }
}

// The coverage code works in 64 bits.
struct pixel_target {
    std::uint32_t* data;
    long long width;
    long long height;
    long long stride;

    // All four bounds are inclusive. A rectangle that is empty or wholly outside ends up with left
    // > right or top > bottom after clipping and paints nothing, so callers need no checks of
    // their own.
    void fill_rect(long long left, long long top, long long right, long long bottom, std::uint32_t color) const {
        left = std::max(left, 0LL);
        top = std::max(top, 0LL);
        right = std::min(right, width - 1);
        bottom = std::min(bottom, height - 1);
        if (left > right || top > bottom) return;
        fill_block(data + top * stride + left, static_cast<std::size_t>(right - left + 1), bottom - top + 1, stride,
                   color);
    }
};

pixel_target target_of(const pf_pixels& pixels) { return {pixels.data, pixels.width, pixels.height, pixels.stride}; }

// A square of the pen's width centred on the point; one pixel for widths 0 and 1.
void stamp(const pixel_target& target, long long x, long long y, const pf_pen& pen) {
    const int side = std::max(pen.width, 1);
    // An even side has its extra pixel to the right and below: side 4 at x covers x - 1 to x + 2,
    // side 3 covers x - 1 to x + 1.
    const long long before = (side - 1) / 2;
    target.fill_rect(x - before, y - before, x - before + side - 1, y - before + side - 1, pen.color);
}

// The line from a to b, both ends included: one pixel per step along the
// major axis, the minor coordinate rounded from the exact slope. Only the
// steps that can reach the surface are visited.
void draw_line(const pixel_target& target, pf_point a, pf_point b, const pf_pen& pen) {
    const long long dx = static_cast<long long>(b.x) - a.x;
    const long long dy = static_cast<long long>(b.y) - a.y;
    // A stamp extends less than this far from its centre, so centres further outside the surface
    // cannot touch it.
    const long long reach = std::max(pen.width, 1);
    if (dx == 0 && dy == 0) {
        stamp(target, a.x, a.y, pen);
        return;
    }
    // The longer axis is the one stepped, so the line has no gaps. It also keeps the divisor from
    // being zero, as the case of both differences being zero has already returned.
    if (std::llabs(dx) >= std::llabs(dy)) {
        const long long first = std::max<long long>(std::min(a.x, b.x), -reach);
        const long long last = std::min<long long>(std::max(a.x, b.x), target.width + reach);
        for (long long x = first; x <= last; ++x) {
            // From (0, 0) to (4, 2) the rows for x = 0 to 4 are 0, 1, 1, 2, 2. Swapping the ends
            // gives the same pixels, because the exact position is rounded the same way from
            // either end.
            const wide y = a.y + round_div(static_cast<wide>(x - a.x) * dy, dx);
            if (y < -reach || y > target.height + reach) continue;
            stamp(target, x, static_cast<long long>(y), pen);
        }
    } else {
        const long long first = std::max<long long>(std::min(a.y, b.y), -reach);
        const long long last = std::min<long long>(std::max(a.y, b.y), target.height + reach);
        for (long long y = first; y <= last; ++y) {
            const wide x = a.x + round_div(static_cast<wide>(y - a.y) * dx, dy);
            if (x < -reach || x > target.width + reach) continue;
            stamp(target, static_cast<long long>(x), y, pen);
        }
    }
}

// Where an edge crosses a scan row: numerator / denominator, denominator > 0.
struct crossing {
    wide numerator;
    wide denominator;
};

bool before(const crossing& left, const crossing& right) {
    // Cross-multiplying compares the fractions without rounding. It holds only because both
    // denominators are positive.
    return left.numerator * right.denominator < right.numerator * left.denominator;
}

// Even-odd fill: on each row, edges count from their upper end inclusive to
// their lower end exclusive; each pair of crossings paints the pixels between
// them, both included when they fall on a pixel.
void fill_even_odd(const pixel_target& target, const pf_point* points, int count, std::uint32_t color) {
    long long top = points[0].y;
    long long bottom = points[0].y;
    for (int i = 1; i < count; ++i) {
        top = std::min<long long>(top, points[i].y);
        bottom = std::max<long long>(bottom, points[i].y);
    }
    top = std::max(top, 0LL);
    // The lowest row is left out, since edges do not include their lower end.
    bottom = std::min(bottom - 1, static_cast<long long>(target.height) - 1);
    // An edge adds at most one crossing per row, so the limit on count checked in polygon() keeps
    // this array large enough.
    crossing crossings[PF_MAX_POLYGON_POINTS];
    for (long long y = top; y <= bottom; ++y) {
        int found = 0;
        for (int i = 0; i < count; ++i) {
            pf_point upper = points[i];
            pf_point lower = points[(i + 1) % count];
            if (upper.y == lower.y) continue;
            // Pointing every edge downwards makes the denominator below positive.
            if (upper.y > lower.y) std::swap(upper, lower);
            // The half-open range counts a corner once where the outline carries on downwards,
            // twice at a peak and not at all at a low point. The crossings of a row therefore
            // always pair up.
            if (y < upper.y || y >= lower.y) continue;
            const wide denominator = static_cast<wide>(lower.y) - upper.y;
            const wide numerator = static_cast<wide>(upper.x) * denominator +
                                   static_cast<wide>(y - upper.y) * (static_cast<wide>(lower.x) - upper.x);
            crossing entry{numerator, denominator};
            // Insertion keeps the crossings sorted from left to right as they are found, which the
            // pairing below relies on.
            int slot = found++;
            while (slot > 0 && before(entry, crossings[slot - 1])) {
                crossings[slot] = crossings[slot - 1];
                --slot;
            }
            crossings[slot] = entry;
        }
        for (int i = 0; i + 1 < found; i += 2) {
            // Rounding inwards keeps only pixels within the span: crossings at 1.5 and 3.5 paint
            // columns 2 and 3. A span between two pixels gives left > right, and fill_rect()
            // paints nothing.
            const wide left = ceil_div(crossings[i].numerator, crossings[i].denominator);
            const wide right = floor_div(crossings[i + 1].numerator, crossings[i + 1].denominator);
            const wide max_column = target.width - 1;
            const long long first = static_cast<long long>(std::max<wide>(left, 0));
            const long long last = static_cast<long long>(std::min<wide>(right, max_column));
            target.fill_rect(first, y, last, y, color);
        }
    }
}

// Out of line, so that the rectangle path keeps a small frame.
[[gnu::noinline]] void paint_general(const pixel_target& target, const pf_point* points, int count,
                                     const pf_brush& brush, const pf_pen& pen) {
    fill_even_odd(target, points, count, brush.color);
    // The edges come after the fill so that the pen lies on top. The modulo closes the shape from
    // the last point back to the first.
    for (int i = 0; i < count; ++i) draw_line(target, points[i], points[(i + 1) % count], pen);
}

// Four points that walk around an axis-aligned rectangle, in either direction
// and from any corner; zero-width and zero-height ones included.
bool rectangle_bounds(const pf_point* p, int count, long long* left, long long* top, long long* right,
                      long long* bottom) {
    if (count != 4) return false;
    // In either walk p[0] and p[2] are opposite corners, so these two alone give the bounds.
    const bool vertical_first = p[0].x == p[1].x && p[1].y == p[2].y && p[2].x == p[3].x && p[3].y == p[0].y;
    const bool horizontal_first = p[0].y == p[1].y && p[1].x == p[2].x && p[2].y == p[3].y && p[3].x == p[0].x;
    if (!vertical_first && !horizontal_first) return false;
    *left = std::min(p[0].x, p[2].x);
    *right = std::max(p[0].x, p[2].x);
    *top = std::min(p[0].y, p[2].y);
    *bottom = std::max(p[0].y, p[2].y);
    return true;
}

// The general path gives a rectangle its brush inside and its pen on the
// four boundary lines.
[[gnu::noinline]] void paint_outlined_rectangle(const pixel_target& target, long long left, long long top,
                                                long long right, long long bottom, std::uint32_t fill,
                                                std::uint32_t outline) {
    // A rectangle less than three pixels wide or high has no inside; the bounds cross and only the
    // outline is painted.
    target.fill_rect(left + 1, top + 1, right - 1, bottom - 1, fill);
    target.fill_rect(left, top, right, top, outline);
    target.fill_rect(left, bottom, right, bottom, outline);
    target.fill_rect(left, top, left, bottom, outline);
    target.fill_rect(right, top, right, bottom, outline);
}

// Shapes that are no rectangle, or have a wider pen or an outline of another
// colour than the fill: out of line, so that the one-block path stays small.
[[gnu::noinline]] void paint_other(const pixel_target& target, const pf_point* points, int count, const pf_brush& brush,
                                   const pf_pen& pen, bool allow_fast_path) {
    long long left, top, right, bottom;
    // A wider pen also covers pixels beside the boundary lines, so it has to take the general
    // path.
    if (allow_fast_path && pen.width <= 1 && rectangle_bounds(points, count, &left, &top, &right, &bottom))
        paint_outlined_rectangle(target, left, top, right, bottom, brush.color, pen.color);
    else
        paint_general(target, points, count, brush, pen);
}

// A rectangle whose one-pixel outline has the fill colour, as every box has,
// is one clipped block. Corners are ints, so are the clipped bounds.
bool fill_one_block(const pf_pixels& view, const pf_point* p, int count, const pf_brush& brush, const pf_pen& pen) {
    // False means that nothing was painted and another path must take the shape. True means it is
    // done, even when clipping left nothing to paint.
    if (count != 4 || pen.width > 1 || pen.color != brush.color) return false;
    const bool horizontal_first = p[0].y == p[1].y && p[1].x == p[2].x && p[2].y == p[3].y && p[3].x == p[0].x;
    const bool vertical_first = p[0].x == p[1].x && p[1].y == p[2].y && p[2].x == p[3].x && p[3].y == p[0].y;
    if (!horizontal_first && !vertical_first) return false;
    const int left = std::max(std::min(p[0].x, p[2].x), 0);
    const int right = std::min(std::max(p[0].x, p[2].x), view.width - 1);
    const int top = std::max(std::min(p[0].y, p[2].y), 0);
    const int bottom = std::min(std::max(p[0].y, p[2].y), view.height - 1);
    if (left <= right && top <= bottom)
        fill_block(view.data + static_cast<std::ptrdiff_t>(top) * view.stride + left,
                   static_cast<std::size_t>(right - left + 1), bottom - top + 1, view.stride, brush.color);
    return true;
}

bool polygon(pf_surface* surface, const pf_point* points, int count, bool allow_fast_path) {
    if (!surfaces.holds(surface) || points == nullptr || count < 2 || count > PF_MAX_POLYGON_POINTS) return false;
    const pf_pixels view = pf_surface_pixels(surface);
    // A live surface can be without pixels, as a window surface is after
    // pf_detach_window_surfaces(). Drawing then succeeds with no effect and no call to the
    // listener.
    if (view.data == nullptr) return true;
    const pf_brush& brush = *surface->brush;
    const pf_pen& pen = *surface->pen;
    if (!allow_fast_path || !fill_one_block(view, points, count, brush, pen))
        paint_other(target_of(view), points, count, brush, pen, allow_fast_path);
    // Polygons report with force false, block copies and black fills with force true.
    changed(surface, false);
    return true;
}

}  // namespace

pf_bitmap* pf_create_bitmap(int width, int height) {
    if (width < 1 || height < 1 || width > PF_MAX_BITMAP_SIDE || height > PF_MAX_BITMAP_SIDE) return nullptr;
    pf_bitmap* bitmap = bitmaps.take();
    if (bitmap == nullptr) return nullptr;
    bitmap->pixels = pf_zeroed_pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    if (!bitmap->pixels) {
        // The slot goes back to the pool, so a failed allocation does not use it up.
        bitmaps.give(bitmap);
        return nullptr;
    }
    bitmap->width = width;
    bitmap->height = height;
    bitmap->holder = nullptr;
    return bitmap;
}

bool pf_delete_bitmap(pf_bitmap* bitmap) {
    // A bitmap still selected into a surface is refused, as the surface would go on drawing into
    // freed memory. Select another bitmap there or delete the surface first.
    if (!bitmaps.holds(bitmap) || bitmap->holder != nullptr) return false;
    bitmap->pixels.reset();
    bitmaps.give(bitmap);
    return true;
}

pf_surface* pf_create_memory_surface() { return new_surface(false, NO_PIXELS, NO_LISTENER); }

bool pf_delete_surface(pf_surface* surface) {
    // Window surfaces are refused here and released through pf_free_window_surface().
    if (!surfaces.holds(surface) || surface->is_window) return false;
    free_surface(surface);
    return true;
}

pf_bitmap* pf_select_bitmap(pf_surface* surface, pf_bitmap* bitmap) {
    if (!surfaces.holds(surface) || surface->is_window || !bitmaps.holds(bitmap)) return nullptr;
    // A bitmap belongs to at most one surface at a time.
    if (bitmap->holder != nullptr && bitmap->holder != surface) return nullptr;
    pf_bitmap* replaced = surface->bitmap;
    // The old holder is cleared before the new one is set. In the other order, selecting the same
    // bitmap again would leave it without a holder. Null is returned on failure and also when no
    // bitmap was selected before.
    if (replaced != nullptr) replaced->holder = nullptr;
    bitmap->holder = surface;
    surface->bitmap = bitmap;
    return replaced;
}

pf_pixels pf_surface_pixels(const pf_surface* surface) {
    if (!surfaces.holds(surface)) return {nullptr, 0, 0, 0};
    // A memory surface has no pixels of its own; its bitmap is looked up on each call, so a new
    // selection takes effect at once.
    return surface->is_window ? surface->client : pf_bitmap_pixels(surface->bitmap);
}

pf_pixels pf_bitmap_pixels(const pf_bitmap* bitmap) {
    if (!bitmaps.holds(bitmap)) return {nullptr, 0, 0, 0};
    // Bitmap rows are packed, so the stride equals the width.
    return {bitmap->pixels.get(), bitmap->width, bitmap->height, bitmap->width};
}

bool pf_is_window_surface(const pf_surface* surface) { return surfaces.holds(surface) && surface->is_window; }

bool pf_polygon(pf_surface* surface, const pf_point* points, int count) {
    return polygon(surface, points, count, true);
}

bool pf_polygon_general(pf_surface* surface, const pf_point* points, int count) {
    return polygon(surface, points, count, false);
}

bool pf_copy_block(pf_surface* destination, int width, int height, const pf_surface* source) {
    if (!surfaces.holds(destination) || !surfaces.holds(source)) return false;
    const pf_pixels to = pf_surface_pixels(destination);
    const pf_pixels from = pf_surface_pixels(source);
    // The block is cut to the smaller of the two surfaces: asking for 100 columns from a source of
    // 120 into a destination of 80 copies 80.
    const int columns = std::min({width, to.width, from.width});
    const int rows = std::min({height, to.height, from.height});
    if (to.data == nullptr || from.data == nullptr || columns <= 0 || rows <= 0) return true;
    // Both blocks start at (0, 0), so equal data pointers mean a copy onto itself, which memcpy
    // does not allow. The listener is still called.
    if (to.data != from.data) {
        for (int y = 0; y < rows; ++y)
            std::memcpy(to.data + static_cast<std::size_t>(y) * to.stride,
                        from.data + static_cast<std::size_t>(y) * from.stride,
                        static_cast<std::size_t>(columns) * sizeof(std::uint32_t));
    }
    changed(destination, true);
    return true;
}

bool pf_fill_black(pf_surface* surface, int width, int height) {
    if (!surfaces.holds(surface)) return false;
    const pixel_target target = target_of(pf_surface_pixels(surface));
    if (target.data == nullptr) return true;
    // Width and height become inclusive bounds; a width of 0 gives a right edge of -1 and paints
    // nothing.
    target.fill_rect(0, 0, static_cast<long long>(width) - 1, static_cast<long long>(height) - 1, PF_BLACK);
    changed(surface, true);
    return true;
}

void pf_reset_surfaces() {
    // The slots stay in place, so the pixel memory they own has to be released explicitly.
    for (auto& bitmap : bitmaps.items) bitmap.pixels.reset();
    brushes.thread();
    pens.thread();
    bitmaps.thread();
    surfaces.thread();
    // Surfaces are dropped here without free_surface(), so the selections they held are cleared by
    // hand.
    stock_brush.selections = 0;
    stock_pen.selections = 0;
}

pf_surface* pf_create_window_surface(pf_pixels client, pf_change_listener listener) {
    return new_surface(true, client, listener);
}

bool pf_free_window_surface(pf_surface* surface) {
    if (!surfaces.holds(surface) || !surface->is_window) return false;
    free_surface(surface);
    return true;
}

void pf_detach_window_surfaces(const void* context) {
    // Finds the surfaces by the listener context they were created with. They stay live, so they
    // can still be passed to the drawing calls and must still be freed.
    for (auto& surface : surfaces.items)
        if (surface.live && surface.is_window && surface.listener.context == context) {
            // Pixels and listener go together: afterwards drawing neither touches the old client
            // memory nor calls back with the old context.
            surface.client = NO_PIXELS;
            surface.listener = NO_LISTENER;
        }
}
