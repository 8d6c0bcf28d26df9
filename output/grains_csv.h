// Rows of the per-grain table: one row per grain per frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/grain_records.h"

// The header line, with its line end.
extern const char GRAINS_CSV_HEADER[];
// The header for a grid of `dimensions` (in a plane: area, boundary_edges).
std::string grains_csv_header(int dimensions);

// Appends the row of each grain to `out`, in the order given, the time,
// volume, radius and centroid in `units` (the faces stay a count). Reals
// take their shortest round-trip form; a centroid that is not defined
// (NaN) is an empty field.
void append_grain_rows(std::string& out, std::uint64_t frame_number, double time, const std::vector<grain_row>& grains,
                       const output_units& units = {});

// The header of the lifetimes table, then one row per grain:
// grain,first_frame,first_time,last_frame,last_time,vanished,
// largest_volume,last_volume,last_neighbours. A grain vanished when its
// last frame is before `last_frame`, the run's last.
std::string lifetimes_csv_header(int dimensions);
void append_lifetime_rows(std::string& out, const std::vector<grain_lifetime>& lifetimes, std::uint64_t last_frame,
                          const output_units& units);

// The header of the boundaries table, then one row per pair of grains of a
// frame that share faces: frame,time,grain_a,grain_b,area (a < b; area is
// the faces times the spacing squared; in a plane, edges times the
// spacing, and the column is named length).
std::string boundaries_csv_header(int dimensions);
void append_boundary_rows(std::string& out, std::uint64_t frame_number, double time,
                          const std::vector<grain_boundary>& boundaries, const output_units& units);
