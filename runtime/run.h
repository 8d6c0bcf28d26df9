// The run: ask for or take the frame file, open the window, then for every
// frame read it, sum the squares, and at a checkpoint draw it and append its
// snapshot; poll the window once per frame.
#pragma once

#include <cstddef>

#include "output/snapshot.h"
#include "runtime/command_line.h"

inline constexpr int EXIT_RUN_ERROR = 1;  // bad data, a file that cannot be read or written
inline constexpr int EXIT_USAGE = 2;      // bad command line, no frame file name

// Runs the whole sequence; returns the exit status. Errors have been
// reported on stderr by then.
int run(const run_options& options);

// The faults the run's snapshot writer is made with: none in the program;
// a test build of it links its own definition (tests/support/faults_main.cpp).
snapshot_faults run_faults();
// Whether the run's other outputs get named temporary files only: no in the
// program; the test build says.
bool run_named_temporaries();
// The slab size frames are read in for any grid above it: 0 in the program
// (frame_slab_points decides); a test build sets a small one.
std::size_t run_slab_points();
