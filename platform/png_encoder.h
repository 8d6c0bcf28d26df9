// Encoding pixels as PNG. The encoding is done by the PNG module
// (platform/png_module.h), the one place that uses the PNG library, loaded
// by the first picture encoded. Files are written by the program's output
// writer, not here.
#pragma once

#include "platform/surface.h"

#include <string>

// Encodes the width x height block at (0, 0) of the pixels as an 8-bit RGB
// PNG into `png`. On failure returns false with a one-line reason (no path
// in it).
bool pf_encode_png(const pf_pixels& pixels, int width, int height, std::string& png, std::string& reason);

// The same for a surface's pixels.
bool pf_encode_surface_png(const pf_surface* surface, int width, int height, std::string& png, std::string& reason);

// Loads the PNG module now, so that a run that saves pictures fails at its
// start rather than at its first picture; false with the one-line reason
// ("cannot load the PNG module 'PATH': ...") when it cannot be loaded.
// pf_encode_png() fails with the same reason then.
bool pf_load_png_module(std::string& error);
