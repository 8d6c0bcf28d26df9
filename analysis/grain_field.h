// The grain id field of a frame and the table of its grains.
//
// The grain at a point is the id of its entry with the largest value (the
// lower slot on a tie); a point without entries (count 0 or below) belongs
// to no grain and has the id -1 in the field. Since -1 may also be a grain
// id of the data, the entry count tells the two apart: a point without
// entries has entries 0.
//
// The table lists every grain (every id that is the grain of at least one
// point) in ascending id order with its volume, radius, periodic centroid,
// face neighbours and boundary faces. Faces are those of the 6-neighbourhood
// on the periodic grid; a face between a grain's point and a point without
// entries is neither a boundary face nor a neighbour. On a plane (an axis
// of one point, grid_dimensions() == 2) the neighbour across that axis is
// the point itself, so faces are the edges of the 4-neighbourhood there,
// and a grain's radius is that of the circle of its area.
//
// All buffers are kept from frame to frame and grow only with the grid or
// the number of grains. The work runs on shared_pool() over a partition
// fixed by the grid and the grain count, never by the thread count, and
// every sum is taken in the order of that partition, so the results are the
// same for any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/frame_store.h"
#include "core/grain_records.h"

class grain_field {
public:
    grain_field();
    ~grain_field();
    grain_field(const grain_field&) = delete;
    grain_field& operator=(const grain_field&) = delete;

    // Computes the field and the table of the frame in `store`: the three
    // steps below with the whole frame as one slab.
    void compute(const frame_store& store);

    // A frame given in slabs: begin_frame, then add_slab for runs of points
    // that together cover the grid, each point once (in any order, any
    // cut), then end_frame, which builds the table. The field stays
    // grid-sized: the table's sums are taken in an order fixed by the grain
    // count, known only once every slab is in. The results are those of
    // compute() on the whole frame, bit for bit.
    void begin_frame(const grid_size& grid);
    // The points the store holds, [first_held(), first_held() + held()).
    void add_slab(const frame_store& store);
    // Only the points [first, first + count) of the store, which holds them.
    void add_slab(const frame_store& store, std::size_t first, std::size_t count);
    void end_frame();

    const grid_size& grid() const { return grid_; }
    std::size_t points() const { return grain_id_.size(); }
    // Per point, in frame-file order.
    const std::int32_t* grain_ids() const { return grain_id_.data(); }
    const std::uint8_t* entries() const { return entries_.data(); }
    // Every grain of the frame, ascending id.
    const std::vector<grain_row>& grains() const { return rows_; }
    // Every pair of grains that share at least one face, with the number
    // of faces they share, ascending by the lower id, then the higher.
    void boundaries(std::vector<grain_boundary>& out) const;

private:
    struct work;
    void collect_ids();
    void build_table();

    grid_size grid_{};
    std::vector<std::int32_t> grain_id_;
    std::vector<std::uint8_t> entries_;
    std::vector<grain_row> rows_;
    std::unique_ptr<work> work_;
};

// The table of a frame's grains without their centroids, and its
// boundaries, from slabs of whole planes (points sharing i) that come in
// order, first to last, each once: what a grain_field gives (volumes,
// radii, neighbours, boundary faces, the boundaries), bit for bit, since
// these are counts, which no order of adding changes. Besides the slab it
// is given it keeps only two planes of grains (the one before the slab and
// the frame's first, for the faces across the periodic boundary) and the
// counts per grain and per pair, never the grid's field.
class grain_counts {
public:
    grain_counts();
    ~grain_counts();
    grain_counts(const grain_counts&) = delete;
    grain_counts& operator=(const grain_counts&) = delete;

    // The whole frame in `store` as one slab.
    void compute(const frame_store& store);

    void begin_frame(const grid_size& grid);
    // The points the store holds, [first_held(), first_held() + held()).
    void add_slab(const frame_store& store);
    // Only the points [first, first + count) of the store: whole planes,
    // from where the slab before ended.
    void add_slab(const frame_store& store, std::size_t first, std::size_t count);
    void end_frame();

    const grid_size& grid() const { return grid_; }
    // Every grain of the frame, ascending id; the centroids are NaN (not
    // computed).
    const std::vector<grain_row>& grains() const { return rows_; }
    // As grain_field::boundaries.
    void boundaries(std::vector<grain_boundary>& out) const;

private:
    struct work;
    grid_size grid_{};
    std::vector<grain_row> rows_;
    std::unique_ptr<work> work_;
};

// Grains of at least `min_volume` points, in the table's order, written to
// `kept` (cleared first).
void select_grains(const std::vector<grain_row>& grains, std::uint32_t min_volume, std::vector<grain_row>& kept);

// Fills the size statistics of `stats` (sized_grains, mean_grain_radius,
// radius_std, mean_neighbours) from the grains of at least `min_volume`.
void add_size_stats(const std::vector<grain_row>& grains, std::uint32_t min_volume, frame_grain_stats& stats);

// Bins R/<R> of the grains of at least `min_volume` points into the
// RADIUS_BINS bins of [0, RADIUS_RATIO_MAX): R is each grain's radius, <R>
// the mean of those radii.
radius_histogram make_radius_histogram(double checkpoint_time, const std::vector<grain_row>& grains,
                                       std::uint32_t min_volume);

// The neighbour counts of the grains of at least `min_volume` points.
face_histogram make_face_histogram(double checkpoint_time, const std::vector<grain_row>& grains,
                                   std::uint32_t min_volume);

// Adds the volume change rate of every grain of `first` (at least
// `min_volume` points) that is also in `second` to `rates`, indexed by its
// neighbour count in `first`, the volumes times `measure_factor`. Both
// lists ascend by id. Nothing is added unless t2 > t1.
void add_volume_rates(const std::vector<grain_row>& first, double t1, const std::vector<grain_row>& second, double t2,
                      std::uint32_t min_volume, std::vector<neighbour_rate>& rates, double measure_factor = 1.0);

// The lifetime of every grain over the frames of a run.
class grain_lifetimes {
public:
    void clear();
    // The grains of one frame, numbered from 1, in the order of the frames.
    void add_frame(std::uint64_t frame_number, double time, const std::vector<grain_row>& grains);
    // Every grain seen, ascending id.
    void lifetimes(std::vector<grain_lifetime>& out) const;
    std::uint64_t last_frame() const { return last_frame_; }

private:
    std::unordered_map<std::int32_t, std::size_t> index_;  // id -> its place in rows_
    std::vector<grain_lifetime> rows_;
    std::uint64_t last_frame_ = 0;
};
