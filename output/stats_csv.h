// Rows of the per-frame statistics CSV.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/grain_records.h"

// The header line, with its line end.
extern const char STATS_CSV_HEADER[];

// Writes the CSV row of one frame (with its line end) into `out`, which
// must hold STATS_ROW_MAX chars; returns the length.
inline constexpr std::size_t STATS_ROW_MAX = 320;
std::size_t format_stats_row(char* out, std::uint64_t frame_number, double time, const frame_grain_stats& stats);
