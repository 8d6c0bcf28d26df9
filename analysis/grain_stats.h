// Grain statistics of each frame: grain volumes, the frame's totals and
// the radius distribution.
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

// Volume (point count) per grain id, in flat open-addressing tables that
// keep their storage from frame to frame and only allocate when they grow.
//
// The ids are split by hash into GRAIN_SHARDS shards, each its own table, so
// that tables filled from separate parts of a frame can be merged shard by
// shard on separate threads. Grains are listed shard by shard, and within a
// shard in the order of their first point.
inline constexpr int GRAIN_SHARD_BITS = 6;
inline constexpr int GRAIN_SHARDS = 1 << GRAIN_SHARD_BITS;

class grain_volume_table {
public:
    grain_volume_table();

    // Forgets all grains; touches only the slots in use.
    void clear();

    // Adds `points` (at least 1) points to the grain `id`.
    void add_points(std::int32_t id, std::uint32_t points);
    void add_point(std::int32_t id) { add_points(id, 1); }
    // Adds lengths[n] points to the grain ids[n] for each n < runs; the slots
    // are fetched ahead so the misses of a large table overlap.
    void add_runs(const std::int32_t* ids, const std::uint32_t* lengths, std::size_t runs);

    std::size_t grain_count() const { return listing_start_[GRAIN_SHARDS]; }
    std::uint32_t max_volume() const { return max_volume_; }
    // The n-th grain of the listing, 0 <= n < grain_count().
    std::int32_t grain_id(std::size_t n) const;
    std::uint32_t grain_volume(std::size_t n) const;

    std::size_t capacity() const;

    // The merge of tables filled from parts of one frame. clear_shard and
    // add_shard_of touch shard `shard` of this table alone, so calls for
    // different shards may run at the same time; refresh_listing must follow
    // before the table is read.
    void clear_shard(int shard);
    void add_shard_of(const grain_volume_table& part, int shard);
    void refresh_listing();

private:
    struct slot {
        std::int32_t id;
        std::uint32_t volume;  // 0 marks a free slot
    };
    struct shard_table {
        std::vector<slot> slots;
        std::vector<std::uint32_t> used_slots;  // in order of first point; used_count valid
        std::size_t used_count = 0;
        std::uint32_t index_shift;
        std::uint32_t max_volume = 0;

        shard_table();
        void clear();
        std::uint32_t home_slot(std::uint64_t hash) const;
        const slot* home_of(std::uint64_t hash) const { return &slots[home_slot(hash)]; }
        void add(std::int32_t id, std::uint64_t hash, std::uint32_t points);
        void grow();
    };

    std::size_t locate(std::size_t n, int& shard) const;

    shard_table shards_[GRAIN_SHARDS];
    std::size_t listing_start_[GRAIN_SHARDS + 1] = {};  // first listing index of each shard
    std::uint32_t max_volume_ = 0;
};

// Fills `table` with the grain volumes of the frame in `store` and returns
// the frame's totals; `sums` are its sums of squares. The work runs on shared_pool() over a fixed partition of
// the points, and every sum is grouped by that partition, so the results
// are the same for any number of threads.
frame_grain_stats compute_frame_stats(const frame_store& store, const double* sums, double boundary_below,
                                      grain_volume_table& table);

// Radius of the sphere of `volume` points, in grid spacings.
double sphere_radius(double volume);
// Radius of the circle of `area` points, in grid spacings.
double circle_radius(double area);
// The radius of a grain of `points` points on a grid of `dimensions`: of
// the circle of that area in a plane, of the sphere of that volume else.
double grain_radius(double points, int dimensions);

// Bins R/<R> of every grain in `table`, R from each grain's volume and <R>
// the mean of those radii.
radius_histogram make_radius_histogram(double checkpoint_time, const grain_volume_table& table);
