// grainview-mpi: the frames of one frame file read by every rank of an MPI
// job at once, each rank a byte range of the file (cluster/layout.h), and
// the snapshot blocks written by all ranks at their offsets, the pictures
// put together on rank 0 from every rank's cells, with the bytes, console
// lines and messages of grainview.
#pragma once

#include "runtime/command_line.h"

#include <mpi.h>
#include <string>

// What of a command line grainview-mpi cannot do yet, worded for
// not_supported_yet() ("--stats", "several frame files"); empty when it
// can run it.
std::string unsupported_by_cluster_run(const run_options& options);

// Runs on every rank of `comm`; returns the exit status, the same on all.
int run_cluster(MPI_Comm comm, const run_options& options);
