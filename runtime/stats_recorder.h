// The run's statistics: the per-frame CSV and the record the coarsening
// plot is drawn from at the end.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "analysis/grain_stats.h"
#include "core/frame_store.h"
#include "core/grain_records.h"
#include "output/output_file.h"

struct stats_options {
    std::string csv_path;   // empty: no CSV
    std::string plot_path;  // empty: no plot
    double boundary_below = DEFAULT_BOUNDARY_BELOW;
};

class stats_recorder {
public:
    stats_recorder() = default;
    ~stats_recorder();
    stats_recorder(const stats_recorder&) = delete;
    stats_recorder& operator=(const stats_recorder&) = delete;

    // Opens the CSV (if any) and writes its header; checks the plot path can
    // be written and names a known format. On failure `error` holds one line.
    bool begin(const stats_options& options, std::string& error);

    // Once per frame after sum_squares. `checkpoint_time` labels the radius
    // distribution kept for the plot when `checkpoint_taken` is set.
    bool record_frame(const frame_store& store, const double* sums, bool checkpoint_taken, double checkpoint_time,
                      std::string& error);

    // Closes the CSV and writes the plot of the frames recorded so far.
    bool end(std::string& error);

private:
    bool close_csv(std::string& error);

    bool active_ = false;
    output_file csv_;  // in place from begin on; rows appended whole
    std::string csv_path_;
    std::string plot_path_;
    double boundary_below_ = DEFAULT_BOUNDARY_BELOW;
    std::uint64_t frames_ = 0;
    coarsening_record record_;
    grain_volume_table table_;
};
