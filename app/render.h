// The slice renderer: draws the current frame as grey cells, one slice of
// the third grid index after another, through the gw_ layer.
#pragma once

// Prints "time <frame time>" on standard output, then draws the 65 x 65 x 65
// cells (index 64 repeats index 0 on every axis), flushing after every slice.
void render_slices();

// Geometry of the cells: the pixel centre of grid index 0 ... GRID_N on
// either axis, and half the side of a cell's box in pixels.
int cell_pixel_centre(int index);
int cell_half_box();

// The grey level of a point: the integer part of 255 times the sum of the
// fourth powers of its values (not clamped; only the low 8 bits show).
int grey_level(int i, int j, int k);
