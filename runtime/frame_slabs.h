// How a run takes its frames from the reader: whole, or slab after slab.
//
// A slab is a run of whole planes of the first index (ny * nz points each)
// that starts at a page of the store. A frame read in slabs flows through
// the per-point work (sums, snapshot text, picture cells, grain field) a
// slab at a time, so the store and the sums take the memory of a slab, not
// of the grid.
#pragma once

#include "core/frame_store.h"

#include <cstddef>

// Points a slab holds at most, about: a few windows of the reader's pieces,
// and a store and sums of a few tens of megabytes.
inline constexpr std::size_t SLAB_POINTS = std::size_t{1} << 20;
// Grids up to this many points are taken whole: their frames are small
// already, and the snapshot block of a whole frame goes to its file on a
// thread of its own while the next frame is read.
inline constexpr std::size_t WHOLE_FRAME_POINTS = 4 * SLAB_POINTS;

// The points of each slab of a frame of `grid` (the last slab may hold
// fewer), about `slab` of them, or grid.points() when the frames are taken
// whole: when the grid has up to `whole_up_to` points, or `whole` says that
// something in the run needs a whole frame after it has been read.
std::size_t frame_slab_points(const grid_size& grid, bool whole, std::size_t slab = SLAB_POINTS,
                              std::size_t whole_up_to = WHOLE_FRAME_POINTS);
