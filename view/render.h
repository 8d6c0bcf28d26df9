// The slice renderer: draws a frame as grey cells, one slice of the third
// grid index after another, through the gw_ layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/frame_store.h"

class slice_renderer {
public:
    explicit slice_renderer(grid_size grid);
    ~slice_renderer();
    slice_renderer(const slice_renderer&) = delete;
    slice_renderer& operator=(const slice_renderer&) = delete;

    // Draws the (nx + 1) x (ny + 1) x (nz + 1) cells of the store's frame
    // (index n repeats index 0 on every axis), flushing after every slice.
    void render(const frame_store& store);

    // Geometry of the cells: the pixel centre of index 0 ... nx along the
    // horizontal axis, and half the width of a cell's box in pixels. The
    // vertical axis holds ny cells the same way.
    int cell_pixel_centre(int index) const;
    int cell_half_box() const;

private:
    grid_size grid_;
    std::unique_ptr<std::int32_t[]> grey_of_;  // grey level of every point drawn, slice after slice
};

// The grey level of point p: the integer part of 255 times the sum of the
// fourth powers of its values (not clamped; only the low 8 bits show).
int grey_level(const frame_store& store, std::size_t p);
