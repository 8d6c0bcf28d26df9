// Rows of the per-frame statistics CSV.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/grain_records.h"
#include "output/units_text.h"

// The header line, with its line end.
extern const char STATS_CSV_HEADER[];
// The header for a grid of `dimensions`: in a plane the volumes are areas.
std::string stats_csv_header(int dimensions);

// A grid-unit header name for a grid of `dimensions`: "volume" becomes
// "area" in a plane, "faces" becomes "edges", "area" becomes "length".
std::string measure_name(const std::string& name, int dimensions);

// Writes the CSV row of one frame (with its line end) into `out`, which
// must hold STATS_ROW_MAX chars; returns the length. The time is the
// frame's, the statistics in grid units: both are written in `units`.
inline constexpr std::size_t STATS_ROW_MAX = 320;
std::size_t format_stats_row(char* out, std::uint64_t frame_number, double time, const frame_grain_stats& stats,
                             const output_units& units = {});
