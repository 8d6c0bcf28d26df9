// Grain statistics of each frame: the per-frame CSV rows and the records
// the coarsening plot is drawn from.
//
// The grain at a point is the id of its entry with the largest value; a
// point without entries belongs to no grain. Statistics read frame_store
// and sum_sq, so they run after sum_squares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "frame_store.h"

inline constexpr double DEFAULT_BOUNDARY_BELOW = 0.9;

struct stats_options {
    std::string csv_path;   // empty: no CSV
    std::string plot_path;  // empty: no plot
    double boundary_below = DEFAULT_BOUNDARY_BELOW;
};

// Opens the CSV (if any) and writes its header; checks the plot path can be
// written and names a known format. On failure `error` holds one line.
bool stats_begin(const stats_options& options, std::string& error);

// Once per frame after sum_squares. `checkpoint_time` labels the radius
// distribution kept for the plot when `checkpoint_taken` is set.
bool stats_record_frame(bool checkpoint_taken, double checkpoint_time, std::string& error);

// Closes the CSV and writes the plot of the frames recorded so far.
bool stats_end(std::string& error);

// Volume (point count) per grain id, in a flat open-addressing table that
// keeps its storage from frame to frame and only allocates when it grows.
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

    std::size_t grain_count() const { return used_count_; }
    std::uint32_t max_volume() const { return max_volume_; }
    // The n-th grain seen since clear, 0 <= n < grain_count().
    std::int32_t grain_id(std::size_t n) const { return slots_[used_slots_[n]].id; }
    std::uint32_t grain_volume(std::size_t n) const { return slots_[used_slots_[n]].volume; }

    std::size_t capacity() const { return slots_.size(); }

private:
    struct slot {
        std::int32_t id;
        std::uint32_t volume;  // 0 marks a free slot
    };

    std::uint32_t home_slot(std::int32_t id) const;
    void grow();

    std::vector<slot> slots_;
    std::vector<std::uint32_t> used_slots_;  // in order of first point; used_count_ valid
    std::size_t used_count_ = 0;
    std::uint32_t index_shift_;
    std::uint32_t max_volume_ = 0;
};

struct frame_grain_stats {
    std::uint32_t grains = 0;           // ids with a volume of at least 1
    std::uint32_t grain_points = 0;     // points that belong to a grain
    std::uint32_t max_volume = 0;
    std::uint32_t boundary_points = 0;  // points with sum_sq below the threshold
    double mean_sum_sq = 0.0;
};

// Fills `table` with the grain volumes of the current frame and returns the
// frame's totals.
frame_grain_stats compute_frame_stats(double boundary_below, grain_volume_table& table);

// Radius of the sphere of `volume` points, in grid spacings.
double sphere_radius(double volume);

// Writes the CSV row of one frame (with its line end) into `out`, which
// must hold STATS_ROW_MAX chars; returns the length.
inline constexpr std::size_t STATS_ROW_MAX = 256;
std::size_t format_stats_row(char* out, std::uint64_t frame_number, double time,
                             const frame_grain_stats& stats);

extern const char STATS_CSV_HEADER[];
