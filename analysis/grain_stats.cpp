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
constexpr int STATS_RANGES = sums_totals::RANGES;

// Four interleaved partial sums per range: independent chains the compiler
// can keep in vector lanes, added up in a fixed order.
constexpr int SUM_LANES = sums_totals::LANES;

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

struct sums_job {
    const double* sums;  // sums[0] is point `first`
    std::size_t first;
    std::size_t last;
    std::size_t points;
    double boundary_below;
    int first_range;
    sums_totals::range_lanes* ranges;
};

// Point p of a range goes to lane (p - range.first) % SUM_LANES, so each
// lane is one chain of additions in point order however the points come.
// `slab` holds the sums of the points from sums_first on.
void scan_range(const double* slab, std::size_t sums_first, std::size_t from, std::size_t to,
                std::size_t range_first, double boundary_below, sums_totals::range_lanes& lanes) {
    const double* const sums = slab + (from - sums_first);  // sums[0] is point `from`
    const std::size_t count = to - from;
    std::size_t p = 0;
    const std::size_t from_lane = (from - range_first) % SUM_LANES;
    // Up to the next point of lane 0 one at a time.
    for (; p < count && (p + from_lane) % SUM_LANES != 0; ++p) {
        const int lane = static_cast<int>((p + from_lane) % SUM_LANES);
        lanes.partial[lane] += sums[p];
        lanes.below[lane] += sums[p] < boundary_below ? 1u : 0u;
    }
    double partial[SUM_LANES];
    std::uint32_t below[SUM_LANES];
    for (int lane = 0; lane < SUM_LANES; ++lane) {
        partial[lane] = lanes.partial[lane];
        below[lane] = lanes.below[lane];
    }
    for (; p + SUM_LANES <= count; p += SUM_LANES) {
        for (int lane = 0; lane < SUM_LANES; ++lane) {
            partial[lane] += sums[p + lane];
            below[lane] += sums[p + lane] < boundary_below ? 1u : 0u;
        }
    }
    for (int lane = 0; p < count; ++p, ++lane) {
        partial[lane] += sums[p];
        below[lane] += sums[p] < boundary_below ? 1u : 0u;
    }
    for (int lane = 0; lane < SUM_LANES; ++lane) {
        lanes.partial[lane] = partial[lane];
        lanes.below[lane] = below[lane];
    }
}

void sums_task(void* context, int task) {
    const sums_job& job = *static_cast<const sums_job*>(context);
    const int range = job.first_range + task;
    const point_range r = range_of(job.points, range);
    const std::size_t from = std::max(r.first, job.first);
    const std::size_t to = std::min(r.last, job.last);
    if (from < to) scan_range(job.sums, job.first, from, to, r.first, job.boundary_below, job.ranges[range]);
}

// The range that holds point p (p < points).
int range_holding(std::size_t points, std::size_t p) {
    int range = static_cast<int>(p * STATS_RANGES / points);
    while (range + 1 < STATS_RANGES && range_of(points, range + 1).first <= p) ++range;
    while (range > 0 && range_of(points, range).first > p) --range;
    return range;
}

}  // namespace

void sums_totals::begin(std::size_t points, double boundary_below) {
    points_ = points;
    boundary_below_ = boundary_below;
    for (range_lanes& lanes : ranges_) lanes = range_lanes{};
}

void sums_totals::add(const double* sums, std::size_t first, std::size_t count) {
    if (count == 0) return;
    const int first_range = range_holding(points_, first);
    const int last_range = range_holding(points_, first + count - 1);
    sums_job job{sums, first, first + count, points_, boundary_below_, first_range, ranges_};
    const int tasks = last_range - first_range + 1;
    if (tasks == 1)
        sums_task(&job, 0);
    else
        shared_pool().run(tasks, sums_task, &job);
}

frame_grain_stats sums_totals::finish(const std::vector<grain_row>& grains, int dimensions) const {
    frame_grain_stats stats;
    stats.points = points_;
    double sum_sq_total = 0.0;
    for (const range_lanes& range : ranges_) {
        sum_sq_total += (range.partial[0] + range.partial[1]) + (range.partial[2] + range.partial[3]);
        stats.boundary_points += (range.below[0] + range.below[1]) + (range.below[2] + range.below[3]);
    }
    stats.mean_sum_sq = sum_sq_total / static_cast<double>(points_);
    stats.grains = static_cast<std::uint32_t>(grains.size());
    for (const grain_row& g : grains) {
        stats.grain_points += g.volume;
        stats.max_volume = std::max(stats.max_volume, g.volume);
    }
    if (stats.grains > 0)
        stats.mean_radius = grain_radius(static_cast<double>(stats.grain_points) / stats.grains, dimensions);
    return stats;
}

frame_grain_stats frame_totals(const double* sums, std::size_t points, double boundary_below,
                               const std::vector<grain_row>& grains, int dimensions) {
    sums_totals totals;
    totals.begin(points, boundary_below);
    totals.add(sums, 0, points);
    return totals.finish(grains, dimensions);
}
