#include "analysis/grain_stats.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "core/worker_pool.h"

double sphere_radius(double volume) {
    const long double ratio = 3.0L * volume / (4.0L * std::numbers::pi_v<long double>);
    return static_cast<double>(std::cbrt(ratio));
}

double circle_radius(double area) {
    return static_cast<double>(std::sqrt(area / std::numbers::pi_v<long double>));
}

double grain_radius(double points, int dimensions) {
    return dimensions == 2 ? circle_radius(points) : sphere_radius(points);
}

namespace {

// The frame is cut into this many ranges of consecutive points, whatever
// the thread count: each range's sums are its own, and they are added up in
// range order, so every result is the same however the ranges were spread
// over threads.
constexpr int STATS_RANGES = 64;

// Four interleaved partial sums per range: independent chains the compiler
// can keep in vector lanes, added up in a fixed order.
constexpr int SUM_LANES = 4;

struct range_result {
    double sum_sq_total;
    std::uint32_t boundary_points;
};

struct sums_work {
    const double* sums;
    std::size_t points;
    double boundary_below;
    range_result ranges[STATS_RANGES];
};

// The points of one range: the frame's points cut into STATS_RANGES nearly
// equal runs.
struct point_range {
    std::size_t first;
    std::size_t last;
};

point_range range_of(std::size_t points, int range) {
    return {points * static_cast<std::size_t>(range) / STATS_RANGES,
            points * static_cast<std::size_t>(range + 1) / STATS_RANGES};
}

void scan_sums(const double* sums, point_range r, double boundary_below, range_result& result) {
    double partial[SUM_LANES] = {};
    std::uint32_t below[SUM_LANES] = {};
    std::size_t p = r.first;
    for (; p + SUM_LANES <= r.last; p += SUM_LANES) {
        for (int lane = 0; lane < SUM_LANES; ++lane) {
            partial[lane] += sums[p + lane];
            below[lane] += sums[p + lane] < boundary_below ? 1u : 0u;
        }
    }
    for (int lane = 0; p < r.last; ++p, ++lane) {
        partial[lane] += sums[p];
        below[lane] += sums[p] < boundary_below ? 1u : 0u;
    }
    result.sum_sq_total = (partial[0] + partial[1]) + (partial[2] + partial[3]);
    result.boundary_points = (below[0] + below[1]) + (below[2] + below[3]);
}

void sums_task(void* context, int range) {
    sums_work& work = *static_cast<sums_work*>(context);
    scan_sums(work.sums, range_of(work.points, range), work.boundary_below, work.ranges[range]);
}

}  // namespace

frame_grain_stats frame_totals(const double* sums, std::size_t points, double boundary_below,
                               const std::vector<grain_row>& grains, int dimensions) {
    sums_work work;
    work.sums = sums;
    work.points = points;
    work.boundary_below = boundary_below;
    shared_pool().run(STATS_RANGES, sums_task, &work);

    frame_grain_stats stats;
    stats.points = points;
    double sum_sq_total = 0.0;
    for (const range_result& range : work.ranges) {
        sum_sq_total += range.sum_sq_total;
        stats.boundary_points += range.boundary_points;
    }
    stats.mean_sum_sq = sum_sq_total / static_cast<double>(points);
    stats.grains = static_cast<std::uint32_t>(grains.size());
    for (const grain_row& g : grains) {
        stats.grain_points += g.volume;
        stats.max_volume = std::max(stats.max_volume, g.volume);
    }
    if (stats.grains > 0)
        stats.mean_radius = grain_radius(static_cast<double>(stats.grain_points) / stats.grains, dimensions);
    return stats;
}
