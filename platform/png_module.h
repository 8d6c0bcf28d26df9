// The boundary between the program and the PNG module (gv_png_module.so),
// which alone links the PNG library. The module encodes pixels into memory
// (platform/png_encoder.h); the program writes the files. Loaded on the
// first picture, or earlier through pf_load_png_module().
#pragma once

#include <string>

#include "platform/surface.h"

struct pf_png_module {
    // Encodes the width x height block at (0, 0) of the pixels as an 8-bit
    // RGB PNG into `png`; false with the reason (no path in it).
    bool (*encode)(std::string& png, const pf_pixels& pixels, int width, int height, std::string& error);
};

using pf_png_module_entry = const pf_png_module* (*)();
inline constexpr const char PF_PNG_MODULE_ENTRY[] = "gv_png_module";
inline constexpr const char PF_PNG_MODULE_FILE[] = "gv_png_module.so";
