// Records of grain statistics: filled by the analysis of each frame, written
// by the outputs (CSV rows, the coarsening plot), kept by the run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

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

inline constexpr int RADIUS_BINS = 40;
inline constexpr double RADIUS_RATIO_MAX = 3.0;  // histogram covers R/<R> in [0, 3)

struct coarsening_frame {
    double time;
    std::uint32_t grains;
    double mean_radius;  // meaningful only when grains > 0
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
};

struct coarsening_record {
    std::vector<coarsening_frame> frames;
    std::vector<radius_histogram> checkpoints;
    std::vector<neighbour_rate> rates;  // indexed by neighbour count
};
