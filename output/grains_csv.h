// Rows of the per-grain table: one row per grain per frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/grain_records.h"

// The header line, with its line end.
extern const char GRAINS_CSV_HEADER[];

// Appends the row of each grain to `out`, in the order given. Reals take
// their shortest round-trip form; a centroid that is not defined (NaN) is
// an empty field.
void append_grain_rows(std::string& out, std::uint64_t frame_number, double time, const std::vector<grain_row>& grains);
