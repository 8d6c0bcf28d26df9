// Saving pixels as PNG files. The encoding is done by the PNG module
// (platform/png_module.h), the one place that uses the PNG library, loaded
// by the first picture saved.
#pragma once

#include "platform/surface.h"

#include <string>

// Writes the width x height block at (0, 0) of the pixels as an 8-bit RGB
// PNG. The file is written under a temporary name in the same directory,
// made exclusively with an unpredictable name, and renamed over path, so a
// reader never sees half a file; every write and the close are checked, and
// the temporary file is removed on any failure. SIGTERM, SIGINT and SIGHUP
// wait while it exists. On failure returns false and sets error to a
// one-line reason naming path ("cannot write 'PATH': ...").
bool pf_write_png(const pf_pixels& pixels, int width, int height, const std::string& path, std::string& error);

// The same for a surface's pixels.
bool pf_write_surface_png(const pf_surface* surface, int width, int height, const std::string& path,
                          std::string& error);

// Loads the PNG module now, so that a run that saves pictures fails at its
// start rather than at its first picture; false with the one-line reason
// ("cannot load the PNG module 'PATH': ...") when it cannot be loaded.
// pf_write_png() fails with the same reason then.
bool pf_load_png_module(std::string& error);
