// Records of grain statistics: filled by the analysis of each frame, written
// by the outputs (CSV rows, the coarsening plot), kept by the run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/frame_store.h"

// A grid with exactly one axis of one point is a plane: its grains are
// areas, their boundaries lines, their neighbours those across edges.
inline int grid_dimensions(const grid_size& grid) {
    const int single = (grid.nx == 1) + (grid.ny == 1) + (grid.nz == 1);
    return single == 1 ? 2 : 3;
}

// How grid quantities are written: lengths in grid spacings times
// `spacing`, times in frame-file units times `time_scale`. A grain's
// measure (its volume, or its area in a plane) goes with the spacing to
// the power of the dimensions, a boundary's measure with one power less.
struct output_units {
    int dimensions = 3;
    double spacing = 1.0;
    double time_scale = 1.0;
    bool given = false;  // set by --spacing or --time-scale: the files then say so

    double length(double x) const { return x * spacing; }
    double time(double t) const { return t * time_scale; }
    double measure_factor() const { return dimensions == 2 ? spacing * spacing : spacing * spacing * spacing; }
    double boundary_factor() const { return dimensions == 2 ? spacing : spacing * spacing; }
    bool unit_measure() const { return measure_factor() == 1.0; }
    bool unit_boundary() const { return boundary_factor() == 1.0; }
};

struct frame_grain_stats {
    std::uint32_t grains = 0;        // ids with a volume of at least 1
    std::uint32_t grain_points = 0;  // points that belong to a grain
    std::uint32_t max_volume = 0;
    std::uint32_t boundary_points = 0;  // points with sum_sq below the threshold
    double mean_sum_sq = 0.0;
    double mean_radius = 0.0;  // radius of the sphere of the mean volume (grains > 0)
    std::uint64_t points = 0;  // points in the frame
    // Size statistics over the grains of at least the minimum volume
    // (--min-volume), each grain's radius that of the sphere of its volume;
    // meaningful only when sized_grains > 0.
    std::uint32_t sized_grains = 0;
    double mean_grain_radius = 0.0;  // mean of the grains' radii
    double radius_std = 0.0;         // their standard deviation (divided by sized_grains)
    double mean_neighbours = 0.0;    // mean number of face neighbours
};

// One grain of a frame in the per-grain table.
struct grain_row {
    std::int32_t id;
    std::uint32_t volume;          // points
    double radius;                 // of the sphere of `volume` points, grid spacings
    double centroid[3];            // circular mean position along i, j, k in [0, n); NaN where undefined
    std::uint32_t neighbours;      // distinct grains sharing at least one face
    std::uint32_t boundary_faces;  // faces shared with points of other grains
};

// Two grains that share faces (edges in a plane): the lower id first.
struct grain_boundary {
    std::int32_t low;
    std::int32_t high;
    std::uint32_t faces;
};

// A grain over the frames of a run: where it was first and last the grain
// of a point, its largest volume, and its volume and neighbours in the last
// frame it was seen.
struct grain_lifetime {
    std::int32_t id;
    std::uint64_t first_frame;
    double first_time;
    std::uint64_t last_frame;
    double last_time;
    std::uint32_t largest_volume;
    std::uint32_t last_volume;
    std::uint32_t last_neighbours;
};

inline constexpr int RADIUS_BINS = 40;
inline constexpr double RADIUS_RATIO_MAX = 3.0;  // histogram covers R/<R> in [0, 3)

struct coarsening_frame {
    double time;
    std::uint32_t grains;
    double mean_radius;  // meaningful only when grains > 0
    std::uint32_t sized_grains = 0;
    double mean_grain_radius = 0.0;  // meaningful only when sized_grains > 0
};

struct radius_histogram {
    double checkpoint_time;
    std::uint32_t grains = 0;  // all grains, also those beyond the last bin
    std::array<std::uint32_t, RADIUS_BINS> counts{};
};

// Volume change of the grains present in two consecutive frames, by the
// number of neighbours a grain had in the first of them.
struct neighbour_rate {
    std::uint64_t samples = 0;  // grain and frame pairs
    double rate_sum = 0.0;      // sum of (V(t2) - V(t1)) / (t2 - t1) over them
    double rate_square_sum = 0.0;  // sum of the squares of those rates
};

// The number of grains with each neighbour count F at a checkpoint.
struct face_histogram {
    double checkpoint_time;
    std::uint32_t grains = 0;
    std::vector<std::uint32_t> counts;  // indexed by F
};

struct coarsening_record {
    std::vector<coarsening_frame> frames;
    std::vector<radius_histogram> checkpoints;
    std::vector<face_histogram> checkpoint_faces;  // one per entry of checkpoints
    std::vector<neighbour_rate> rates;             // indexed by neighbour count
    // Frames from this time on enter the growth fit (NaN: from a fifth of
    // the time span on); all values here are in the output's units.
    double fit_from = std::numeric_limits<double>::quiet_NaN();
    output_units units;
};
