// The command line: grainview [options] [FRAME_FILE...].
#pragma once

#include <limits>
#include <string>
#include <vector>

#include "core/frame_store.h"
#include "view/render.h"

// One checkpoint of the schedule: its time and the text it was given as,
// which names its snapshot file (grain_<name>.dat).
struct checkpoint_entry {
    double time;
    std::string name;
};

struct run_options {
    bool headless = false;
    std::string png_dir;  // empty: no pictures
    bool have_frame_file = false;
    std::vector<std::string> frame_files;  // read one after another; "-" is standard input
    int threads = 0;                       // 0: one per CPU the process may run on
    std::string stats_csv;                 // empty: no statistics
    std::string plot_file;                 // empty: no plot
    double boundary_below = 0.9;

    grid_size grid = DEFAULT_GRID;
    std::vector<checkpoint_entry> checkpoints = {{0, "0"}, {60, "60"}, {100, "100"}, {200, "200"}, {300, "300"}};
    double tolerance = 1.0;
    bool nearest = false;           // each checkpoint takes its nearest frame within the tolerance
    std::string output_dir;         // empty: the current directory
    bool quiet = false;             // no warnings, no progress
    double progress_seconds = 0.0;  // > 0: a plain progress line at this interval

    std::string export_path;         // empty: no HDF5 export
    bool export_all_frames = false;  // false: checkpoint frames only
    bool export_cell_centred = false;  // one voxel per point instead of values at points
    picture_options picture;           // pictures asked for; the default picture otherwise
    std::string grains_csv;          // empty: no per-grain table
    long min_volume = 1;             // smaller grains leave the grain table and size statistics
    int max_entries = MAX_ENTRIES;   // the most entries a point may hold
    std::string lifetimes_csv;       // empty: no lifetimes table
    std::string boundaries_csv;      // empty: no boundaries table

    // Units of the written lengths and times: grid spacings and frame-file
    // times multiplied by these.
    double spacing = 1.0;
    double time_scale = 1.0;
    bool units_given = false;  // --spacing or --time-scale was given
    // Frames from this frame-file time on enter the growth fit; NaN: from a
    // fifth of the run's time span on.
    double fit_from = std::numeric_limits<double>::quiet_NaN();

    bool resume = false;                 // continue the outputs of a stopped run
    bool follow = false;                 // wait for the last frame file to grow
    double follow_timeout_seconds = 60;  // the run ends when it has not grown for this long
};

// The most threads --threads accepts.
inline constexpr int MAX_THREADS = 256;

enum class parse_outcome { run, exit_ok, usage_error };

// Parses argv; for exit_ok (help, version) the text to print goes to out,
// for usage_error the one-line reason goes to error.
parse_outcome parse_command_line(int argc, char** argv, run_options& options, std::string& out, std::string& error);

extern const char USAGE_TEXT[];
