/*
 * Chooses how many points of a frame are taken at a time: the whole frame, or slabs of whole
 * planes.
 */
#include "runtime/frame_slabs.h"

#include <algorithm>
#include <numeric>

std::size_t frame_slab_points(const grid_size& grid, bool whole, std::size_t slab_target, std::size_t whole_up_to) {
    const std::size_t points = grid.points();
    if (whole || points <= whole_up_to) return points;
    const std::size_t plane = static_cast<std::size_t>(grid.ny) * static_cast<std::size_t>(grid.nz);
    // Planes in a slab come in groups whose points fill whole store pages.
    const std::size_t group = frame_store::PAGE_POINTS / std::gcd(plane, frame_store::PAGE_POINTS);
    // At least one group, so with large planes a slab can exceed the target.
    const std::size_t groups = std::max<std::size_t>(1, slab_target / (plane * group));
    // group * plane is the least common multiple of plane and page.
    const std::size_t slab = groups * group * plane;
    return slab < points ? slab : points;
}
