// Grain statistics of each frame: the frame's totals and the radii.
//
// The grain at a point is the id of its entry with the largest value; a
// point without entries belongs to no grain. Statistics read the store and
// its sums of squares, so they run after sum_squares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/frame_store.h"
#include "core/grain_records.h"

inline constexpr double DEFAULT_BOUNDARY_BELOW = 0.9;

// The frame's totals from its sums of squares (`points` of them) and its
// grains, as the frame's one grain analysis found them
// (analysis/grain_field.h): the grains, the points they hold, the largest,
// the radius of the mean volume on a grid of `dimensions`, and from the
// sums the points below boundary_below and the mean. The sums are scanned
// on shared_pool() over a fixed partition of the points, every sum grouped
// by that partition, so the results are the same for any number of threads.
frame_grain_stats frame_totals(const double* sums, std::size_t points, double boundary_below,
                               const std::vector<grain_row>& grains, int dimensions);

// Radius of the sphere of `volume` points, in grid spacings.
double sphere_radius(double volume);
// Radius of the circle of `area` points, in grid spacings.
double circle_radius(double area);
// The radius of a grain of `points` points on a grid of `dimensions`: of
// the circle of that area in a plane, of the sphere of that volume else.
double grain_radius(double points, int dimensions);


