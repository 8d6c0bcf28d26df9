// Pixel surfaces and the drawing objects used on them.
//
// A surface is either a window surface (pixels it is handed, a window's
// client area, and a listener told of every change to them) or a memory
// surface, whose pixels are those of the bitmap selected into it. Surfaces
// know nothing of windows. Every pixel is a uint32 0x00BBGGRR; rows run top to
// bottom. Brushes, pens, bitmaps and surfaces come from fixed pools with free
// lists, so creating and deleting them per drawn shape costs no allocation
// (a bitmap allocates its pixel store once, when it is created).
#pragma once

#include <cstdint>
#include <memory>

#include "platform/pixel_buffer.h"

struct pf_surface;
struct pf_bitmap;
struct pf_brush;
struct pf_pen;

struct pf_point {
    int x;
    int y;
};

// A view of a surface's pixels; data is null (and the sizes 0) when the
// surface has nothing to draw on.
struct pf_pixels {
    std::uint32_t* data;
    int width;
    int height;
    int stride;  // in pixels
};

// red | green << 8 | blue << 16, each component reduced to its low 8 bits.
inline std::uint32_t pf_pack_color(int red, int green, int blue) {
    return (static_cast<std::uint32_t>(red) & 0xFFu) | (static_cast<std::uint32_t>(green) & 0xFFu) << 8 |
           (static_cast<std::uint32_t>(blue) & 0xFFu) << 16;
}

inline constexpr std::uint32_t PF_BLACK = 0x000000u;
inline constexpr std::uint32_t PF_WHITE = 0xFFFFFFu;
inline constexpr int PF_MAX_POLYGON_POINTS = 64;
inline constexpr int PF_MAX_BITMAP_SIDE = 16384;

// Told after drawing changed a window surface's pixels. Called after every
// drawing operation, so it must be cheap; force asks for the change to be
// shown at once (the end of a copy or a fill).
struct pf_change_listener {
    void (*changed)(void* context, bool force);
    void* context;
};

// Drawing objects. Creation returns null when the pool is exhausted.
// Brushes and pens are made and deleted once per drawn shape, so these and
// their selection are defined inline at the end of this header.
inline pf_brush* pf_create_solid_brush(std::uint32_t color);
inline pf_pen* pf_create_solid_pen(int width, std::uint32_t color);  // width 0 or 1: one pixel
// Bitmaps start black. Null for sizes outside 1 .. PF_MAX_BITMAP_SIDE.
pf_bitmap* pf_create_bitmap(int width, int height);
// Deletion fails (false) for null, for stock objects and for an object that
// is still selected into a surface.
inline bool pf_delete_brush(pf_brush* brush);
inline bool pf_delete_pen(pf_pen* pen);
bool pf_delete_bitmap(pf_bitmap* bitmap);

// A memory surface; it holds no bitmap until one is selected.
pf_surface* pf_create_memory_surface();
// Frees a memory surface; its selected objects are deselected, not deleted.
bool pf_delete_surface(pf_surface* surface);

// Make the object current on the surface; return the one it replaces (null
// when the surface is null or the object null or not a live one). A bitmap
// can be selected into memory surfaces only, and into one at a time.
inline pf_brush* pf_select_brush(pf_surface* surface, pf_brush* brush);
inline pf_pen* pf_select_pen(pf_surface* surface, pf_pen* pen);
pf_bitmap* pf_select_bitmap(pf_surface* surface, pf_bitmap* bitmap);

pf_pixels pf_surface_pixels(const pf_surface* surface);

// Fills the closed polygon with the current brush (even-odd rule) and draws
// its outline, each point to the next and the last back to the first, with
// the current pen; clipped to the surface. Needs 2 .. PF_MAX_POLYGON_POINTS
// points. Axis-aligned rectangles take a fast path painting the same pixels.
bool pf_polygon(pf_surface* surface, const pf_point* points, int count);

// Copies the width x height block at (0, 0) of source to (0, 0) of
// destination, clipped to both surfaces.
bool pf_copy_block(pf_surface* destination, int width, int height, const pf_surface* source);
// Sets the width x height block at (0, 0) to black, clipped to the surface.
bool pf_fill_black(pf_surface* surface, int width, int height);

// Used by the window core: a surface that draws on a window's client pixels,
// which stay put while the surface is attached, and tells the listener of
// every change.
pf_surface* pf_create_window_surface(pf_pixels client, pf_change_listener listener);
bool pf_free_window_surface(pf_surface* surface);
// Detaches every window surface whose listener has this context (its window
// is being destroyed): they stay valid but draw nowhere from then on.
void pf_detach_window_surfaces(const void* context);

// ---------------------------------------------------------------------------
// The objects' representation and the inline operations. Only this layer's
// code touches the fields.

struct pf_brush {
    std::uint32_t color;
    int selections;
    bool live;
    pf_brush* next_free;
};

struct pf_pen {
    std::uint32_t color;
    int width;
    int selections;
    bool live;
    pf_pen* next_free;
};

struct pf_bitmap {
    pf_pixel_buffer pixels;
    int width;
    int height;
    pf_surface* holder;
    bool live;
    pf_bitmap* next_free;
};

struct pf_surface {
    // Window surfaces only: the pixels drawn on and who is told of changes;
    // both cleared when the surface is detached.
    pf_pixels client;
    pf_change_listener listener;
    pf_bitmap* bitmap;  // memory surfaces only
    pf_brush* brush;
    pf_pen* pen;
    bool is_window;
    bool live;
    pf_surface* next_free;
};

namespace pf_detail {

inline constexpr int BRUSH_POOL_SIZE = 1024;
inline constexpr int PEN_POOL_SIZE = 1024;
inline constexpr int BITMAP_POOL_SIZE = 16;
inline constexpr int SURFACE_POOL_SIZE = 32;

// A fixed array of objects threaded on a free list; taking and giving back
// an object is a pointer swap. The list is threaded at compile time, so
// taking needs no first-use test.
template <typename T, int N>
struct object_pool {
    T items[N]{};
    T* free_head = nullptr;

    constexpr object_pool() { thread(); }

    constexpr void thread() {
        free_head = nullptr;
        for (int i = N - 1; i >= 0; --i) {
            items[i].live = false;
            items[i].next_free = free_head;
            free_head = &items[i];
        }
    }
    T* take() {
        T* item = free_head;
        if (item == nullptr) return nullptr;
        free_head = item->next_free;
        item->live = true;
        return item;
    }
    void give(T* item) {
        item->live = false;
        item->next_free = free_head;
        free_head = item;
    }
    // One unsigned comparison covers null and every address outside the array.
    bool holds(const T* item) const {
        const auto offset = reinterpret_cast<std::uintptr_t>(item) - reinterpret_cast<std::uintptr_t>(items);
        return offset < sizeof(items) && item->live;
    }
};

constinit inline object_pool<pf_brush, BRUSH_POOL_SIZE> brushes;
constinit inline object_pool<pf_pen, PEN_POOL_SIZE> pens;
constinit inline object_pool<pf_bitmap, BITMAP_POOL_SIZE> bitmaps;
constinit inline object_pool<pf_surface, SURFACE_POOL_SIZE> surfaces;

// The objects a new surface starts with (a white brush, a black one-pixel
// pen); outside the pools, so never deleted.
constinit inline pf_brush stock_brush{PF_WHITE, 0, true, nullptr};
constinit inline pf_pen stock_pen{PF_BLACK, 0, 0, true, nullptr};

inline bool is_brush(const pf_brush* brush) { return brush == &stock_brush || brushes.holds(brush); }
inline bool is_pen(const pf_pen* pen) { return pen == &stock_pen || pens.holds(pen); }

}  // namespace pf_detail

inline pf_brush* pf_create_solid_brush(std::uint32_t color) {
    pf_brush* brush = pf_detail::brushes.take();
    if (brush == nullptr) return nullptr;
    brush->color = color & 0xFFFFFFu;
    brush->selections = 0;
    return brush;
}

inline pf_pen* pf_create_solid_pen(int width, std::uint32_t color) {
    pf_pen* pen = pf_detail::pens.take();
    if (pen == nullptr) return nullptr;
    pen->color = color & 0xFFFFFFu;
    pen->width = width > 0 ? width : 0;
    pen->selections = 0;
    return pen;
}

inline bool pf_delete_brush(pf_brush* brush) {
    if (!pf_detail::brushes.holds(brush) || brush->selections > 0) return false;
    pf_detail::brushes.give(brush);
    return true;
}

inline bool pf_delete_pen(pf_pen* pen) {
    if (!pf_detail::pens.holds(pen) || pen->selections > 0) return false;
    pf_detail::pens.give(pen);
    return true;
}

inline pf_brush* pf_select_brush(pf_surface* surface, pf_brush* brush) {
    if (!pf_detail::surfaces.holds(surface) || !pf_detail::is_brush(brush)) return nullptr;
    pf_brush* replaced = surface->brush;
    --replaced->selections;
    ++brush->selections;
    surface->brush = brush;
    return replaced;
}

inline pf_pen* pf_select_pen(pf_surface* surface, pf_pen* pen) {
    if (!pf_detail::surfaces.holds(surface) || !pf_detail::is_pen(pen)) return nullptr;
    pf_pen* replaced = surface->pen;
    --replaced->selections;
    ++pen->selections;
    surface->pen = pen;
    return replaced;
}
