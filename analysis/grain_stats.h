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

// frame_totals for sums that come in slabs: begin, add for each run of
// points in point order (first to last, covering the frame, cut anywhere),
// then finish with the frame's grains. Each of the RANGES fixed ranges of
// the frame keeps its LANES partial sums from slab to slab, so every
// addition happens in the order of the whole-frame scan and the results
// are frame_totals' bit for bit. A slab's ranges are scanned on
// shared_pool(), one task each: within a range the additions are one chain
// per lane, bound by the latency of an addition (about a point a cycle),
// so a slab inside one range is one task. The calls may come from a thread
// other than the run's (one after another, in slab order), to overlap a
// slab's scan with the reading of the next.
class sums_totals {
public:
    static constexpr int RANGES = 64;
    static constexpr int LANES = 4;
    struct range_lanes {
        double partial[LANES] = {};
        std::uint32_t below[LANES] = {};
    };

    void begin(std::size_t points, double boundary_below);
    // The sums of points [first, first + count): sums[p - first].
    void add(const double* sums, std::size_t first, std::size_t count);
    frame_grain_stats finish(const std::vector<grain_row>& grains, int dimensions) const;

private:
    std::size_t points_ = 0;
    double boundary_below_ = DEFAULT_BOUNDARY_BELOW;
    range_lanes ranges_[RANGES];
};

// Radius of the sphere of `volume` points, in grid spacings.
double sphere_radius(double volume);
// Radius of the circle of `area` points, in grid spacings.
double circle_radius(double area);
// The radius of a grain of `points` points on a grid of `dimensions`: of
// the circle of that area in a plane, of the sphere of that volume else.
double grain_radius(double points, int dimensions);


