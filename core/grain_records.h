// Records of grain statistics: filled by the analysis of each frame, written
// by the outputs (CSV rows, the coarsening plot), kept by the run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

struct frame_grain_stats {
    std::uint32_t grains = 0;           // ids with a volume of at least 1
    std::uint32_t grain_points = 0;     // points that belong to a grain
    std::uint32_t max_volume = 0;
    std::uint32_t boundary_points = 0;  // points with sum_sq below the threshold
    double mean_sum_sq = 0.0;
    double mean_radius = 0.0;           // radius of the sphere of the mean volume (grains > 0)
    std::uint64_t points = 0;           // points in the frame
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

struct coarsening_record {
    std::vector<coarsening_frame> frames;
    std::vector<radius_histogram> checkpoints;
};
