// The command line: grainview [options] [FRAME_FILE].
#pragma once

#include <string>

struct run_options {
    bool headless = false;
    std::string png_dir;        // empty: no pictures
    bool have_frame_file = false;
    std::string frame_file;
    int threads = 0;            // 0: one per core
    std::string stats_csv;      // empty: no statistics
    std::string plot_file;      // empty: no plot
    double boundary_below = 0.9;
};

enum class parse_outcome { run, exit_ok, usage_error };

// Parses argv; for exit_ok (help, version) the text to print goes to out,
// for usage_error the one-line reason goes to error.
parse_outcome parse_command_line(int argc, char** argv, run_options& options, std::string& out, std::string& error);

extern const char USAGE_TEXT[];
