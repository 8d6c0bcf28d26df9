// The graphics window layer's state and its internal routines, shared by its
// two files and open to the tests that check them. The program itself
// reaches the layer through graphics/gw.h only; tests that only need to
// choose a backend, start over or read the shown pixels use
// graphics/gw_test_hooks.h.
#pragma once

#include "graphics/gw.h"
#include "platform/surface.h"
#include "platform/window.h"

#include <cstdint>

// Drawing parameters.
inline constexpr int GW_DEFAULT_CANVAS_SIZE = 767;
inline constexpr int GW_DEFAULT_ORIGIN = 383;
inline constexpr int GW_DEFAULT_COMPONENT = 255;
inline constexpr int GW_PEN_WIDTH = 0;  // the platform's one-pixel line

extern int canvas_width;
extern int canvas_height;
extern int origin_x;
extern int origin_y;
extern int color_r;
extern int color_g;
extern int color_b;
extern int pen_width;

// Surfaces and flags; their roles per mode are set by gw_open.
extern int gw_mode;
extern pf_surface* draw_dc;
extern pf_surface* aux_dc;
extern pf_bitmap* backing_bitmap;
extern int quit_requested;
extern int prompt_snapshot_taken;
extern int exit_snapshot_taken;

// The window, kept for saving pictures and for gw_abandon; null when there
// is none.
extern pf_window* gw_window;

inline constexpr int GW_WINDOW_X = 257;
inline constexpr int GW_WINDOW_Y = 0;
inline constexpr const char* GW_CLASS_NAME = "_drav";
inline constexpr const char* GW_PROMPT_TEXT = "FINISH ?";
inline constexpr const char* GW_PROMPT_CAPTION = "";
inline constexpr int GW_TITLE_CAPACITY = 260;

// The transform of one world coordinate to a device column or row.
int gw_device_x(double x);
int gw_device_y(double y);

// The window's procedure: the repaint, the close prompt and the quit.
std::intptr_t gw_window_proc(pf_window* window, pf_message_kind kind, std::intptr_t param_a, std::intptr_t param_b);
