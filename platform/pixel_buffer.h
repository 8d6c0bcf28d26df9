// Pixel storage of windows and bitmaps: zeroed by the system on first
// touch (calloc), so a canvas nobody draws on costs no page of memory and
// no time to clear.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

struct pf_pixel_free {
    void operator()(std::uint32_t* p) const { std::free(p); }
};
using pf_pixel_buffer = std::unique_ptr<std::uint32_t[], pf_pixel_free>;

// Null when the memory cannot be had.
inline pf_pixel_buffer pf_zeroed_pixels(std::size_t count) {
    return pf_pixel_buffer(static_cast<std::uint32_t*>(std::calloc(count, sizeof(std::uint32_t))));
}
