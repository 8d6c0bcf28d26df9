// The platform layer: a small window system of our own.
//
// - surface.h: pixel surfaces (window and memory), bitmaps, brushes and pens
//   from fixed pools, polygons, block copies and black fills.
// - window.h: window classes and windows with a procedure, the thread's
//   message queue, damage and painting, the modal Yes/No prompt, and the
//   choice of display backend.
// - backend.h: the table a display backend fills in (headless, scripted for
//   tests, and the screen backend when built).
// - system.h: the executable's path and discarding pending console input.
// - png_writer.h: saving a surface's pixels as a PNG file.
#pragma once

#include "platform/backend.h"
#include "platform/png_writer.h"
#include "platform/surface.h"
#include "platform/system.h"
#include "platform/window.h"
