// For tests only: the program never includes this header. What the platform
// layer offers to inspect its state and to start over; the layer's own code
// uses some of these internally as well.
#pragma once

#include "platform/surface.h"
#include "platform/window.h"

#include <cstdint>

// Surfaces and drawing objects.
pf_pixels pf_bitmap_pixels(const pf_bitmap* bitmap);
bool pf_is_window_surface(const pf_surface* surface);
// The general polygon path alone, so that tests can hold the rectangle fast
// path of pf_polygon against it.
bool pf_polygon_general(pf_surface* surface, const pf_point* points, int count);
// The objects a new surface starts with: a white brush, a black one-pixel pen.
inline pf_brush* pf_stock_brush() { return &pf_detail::stock_brush; }
inline pf_pen* pf_stock_pen() { return &pf_detail::stock_pen; }
// Releases every object, surface and bitmap.
void pf_reset_surfaces();

// Windows and the message queue.
bool pf_is_window(const pf_window* window);
pf_pixels pf_window_client(const pf_window* window);
bool pf_has_damage(const pf_window* window);
// Fails for a window that is gone or a full queue.
bool pf_post_message(pf_window* window, pf_message_kind kind, std::intptr_t param_a, std::intptr_t param_b);
int pf_pending_messages();

// Destroys every window without calling procedures, empties the queue and
// the class table, closes the display and frees all surfaces.
void pf_reset();
