// The run's statistics: the per-frame CSV and the record the coarsening
// plot is drawn from at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "analysis/grain_field.h"
#include "analysis/grain_stats.h"
#include "core/frame_store.h"
#include "core/grain_records.h"
#include "output/field_export.h"
#include "output/output_file.h"

struct stats_options {
    std::string csv_path;   // empty: no CSV
    std::string plot_path;  // empty: no plot
    double boundary_below = DEFAULT_BOUNDARY_BELOW;
    std::string grains_csv;          // empty: no per-grain table
    long min_volume = 1;             // smaller grains leave the grain table and the size statistics
    std::string export_path;         // empty: no field export
    bool export_all_frames = false;  // false: the frames that take a checkpoint
    export_description export_info;  // the export's grid and root attributes
    std::string lifetimes_csv;       // empty: no lifetimes table
    std::string boundaries_csv;      // empty: no boundaries table
    output_units units;              // of every written length and time
    double fit_from = std::numeric_limits<double>::quiet_NaN();  // frame-file time; NaN: the default
    // Continue the CSVs of a stopped run after the frames they hold (see
    // output/continuation.h); the plot and the export are made anew.
    bool resume = false;
};

struct run_options;

// The statistics options of a run: its files, the minimum grain volume and
// the export with its root attributes (the frame files, `version`, and the
// options that shape the results, as text).
stats_options stats_options_for(const run_options& options, const std::string& version);

class stats_recorder {
public:
    stats_recorder() = default;
    ~stats_recorder();
    stats_recorder(const stats_recorder&) = delete;
    stats_recorder& operator=(const stats_recorder&) = delete;

    // Makes every file of the options (each CSV with its header) under its
    // temporary name; checks the plot names a known format. On failure
    // `error` holds one line and nothing is left.
    bool begin(const stats_options& options, std::string& error);
    // Whether record_frame uses the frames (and their sums) at all.
    bool active() const { return active_; }
    // Whether it uses the next frame: a resumed run's frames that every
    // output already holds are only counted.
    bool wants_next_frame() const { return active_ && frames_ + 1 >= first_needed_; }

    // Once per frame after sum_squares. `checkpoint_time` labels the radius
    // distribution kept for the plot when `checkpoint_taken` is set.
    bool record_frame(const frame_store& store, const double* sums, bool checkpoint_taken, double checkpoint_time,
                      std::string& error);
    // A frame in slabs, for a run that does not hold whole frames: the
    // three calls below do what record_frame does. begin_frame_slabs (which
    // does nothing unless wants_next_frame()), then add_slab for each slab
    // in point order, then record_frame_end (always: a frame not wanted is
    // counted there). Slabs are whole planes (points that share i) in
    // order, first to last. The totals take the sums slab by slab; the
    // grains come from counts that keep two planes (analysis/grain_field.h,
    // grain_counts) unless the grain table is written, whose centroids need
    // the grid-sized field, built then whatever the slabs.
    // Not while the field export is open: it writes whole frames' sums and
    // fields, so begin_frame_slabs fails then (takes_slabs() says so
    // beforehand) and such a run keeps feeding record_frame.
    bool takes_slabs() const { return !export_.is_open(); }
    // Whether a frame's grains take a field of the whole grid (a grain id
    // and an entry count, 5 bytes a point): with the grain table or the
    // export; every other output keeps two planes of grains.
    bool needs_grain_field() const { return active_ && needs_field_; }
    bool begin_frame_slabs(const grid_size& grid, std::string& error);
    // The points the store holds, [first_held(), first_held() + held()),
    // and their sums of squares: slab_sums[p - first_held()].
    void add_slab(const frame_store& store, const double* slab_sums);
    // Only the points [first, first + count) of the store; slab_sums[0] is
    // point first's.
    void add_slab(const frame_store& store, const double* slab_sums, std::size_t first, std::size_t count);
    // A frame left before its end (a bad slab, a stop) changes nothing that
    // record_checkpoint reads: the grain table of the frame recorded last
    // stays until record_frame_end replaces it, so a held frame's
    // checkpoint may be taken between the last add_slab and
    // record_frame_end.
    bool record_frame_end(double time, bool checkpoint_taken, double checkpoint_time, std::string& error);

    // The checkpoint part of the frame recorded last, when it is found to
    // take a checkpoint only after that (the nearest rule): its radius
    // distribution and its export. Called before the next frame's
    // record_frame, with that frame's time and sums.
    bool record_checkpoint(double checkpoint_time, double frame_time, const double* sums, std::string& error);

    // Draws the plot of the frames recorded so far, finishes every file and
    // puts them all in place; on a failure none is, and the final names
    // keep what they held.
    bool end(std::string& error);

    // Drops every file; the final names keep what they held.
    void abandon();

private:
    // The per-grain side: the grain table file and the field export, opened
    // by begin, fed by record_frame and finished by end.
    bool begin_grains(const stats_options& options, std::string& error);
    // The rest of a frame once its field and totals are in: `sums` (the
    // whole frame's) only for the export.
    bool finish_frame(double time, const grid_size& grid, const double* sums, bool checkpoint_taken,
                      double checkpoint_time, std::string& error);
    bool record_grains(double time, const grid_size& grid, const double* sums, bool checkpoint_taken,
                       frame_grain_stats& stats, std::string& error);
    bool end_grains(std::string& error);
    // Writes the lifetimes table, or the plot and its files beside it.
    bool write_lifetimes(std::string& error);
    bool write_plot_tables(std::string& error);

    bool active_ = false;
    bool resume_ = false;                 // the tables continue a stopped run's
    std::uint64_t first_needed_ = 1;      // frames before it are counted only
    std::uint64_t csv_first_frame_ = 1;   // the first frame with a row to write
    std::uint64_t grains_first_frame_ = 1;
    std::uint64_t boundaries_first_frame_ = 1;
    output_file csv_;
    std::string csv_path_;
    std::string plot_path_;
    output_file plot_;
    output_file histogram_;
    output_file faces_;
    output_file fit_;
    double boundary_below_ = DEFAULT_BOUNDARY_BELOW;
    std::uint64_t frames_ = 0;
    coarsening_record record_;

    // The frame's grains: from the grid's field when the grain table or the
    // export is written, else from counts that keep only planes of it.
    bool needs_field_ = false;
    grain_field field_;
    grain_counts counts_;
    const std::vector<grain_row>& grains() const { return needs_field_ ? field_.grains() : counts_.grains(); }
    sums_totals totals_;
    bool slab_frame_used_ = false;  // the frame coming in slabs is recorded, not only counted
    grid_size slab_grid_{};
    std::uint32_t min_volume_ = 1;
    output_file grains_csv_;
    std::string grains_text_;  // one frame's rows, written at once
    std::vector<grain_row> kept_grains_;
    field_export export_;
    bool export_all_frames_ = false;
    std::vector<grain_row> previous_grains_;  // the frame before, for the volume rates
    double previous_time_ = 0.0;
    bool have_previous_ = false;

    output_units units_;
    output_file boundaries_csv_;
    std::vector<grain_boundary> boundaries_;
    output_file lifetimes_csv_;  // written at the end, when every grain's last frame is known
    grain_lifetimes lifetimes_;
    bool track_lifetimes_ = false;
};
