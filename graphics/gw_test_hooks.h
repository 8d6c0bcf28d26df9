// For tests and benchmarks only: the program never includes this header and
// reaches the layer through graphics/gw.h alone.
#pragma once

#include "graphics/gw.h"
#include "platform/surface.h"  // to read what gw_window_surface shows

struct pf_backend;

// The next gw_open uses this backend alone (a test's own, such as the
// scripted one). It is a display choice of its own: nothing is reported when
// it ends up without a screen. gw_choose_display and gw_reset_for_tests end it.
void gw_choose_backend(const pf_backend* backend);

// The surface that shows the window (the window surface in GW_DIRECT, the
// window's context in GW_BUFFERED); null when there is no window.
pf_surface* gw_window_surface();

// Destroys the window and surfaces without procedures, closes the display
// and puts every value back to its start value, the display choice included.
void gw_reset_for_tests();
