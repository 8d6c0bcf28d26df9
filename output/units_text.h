// The line that says in which units a CSV is written.
#pragma once

#include <charconv>
#include <string>

#include "core/grain_records.h"

// The line that opens every CSV of a run given --spacing or --time-scale
// ("# units: ..."); empty otherwise, so that such files read as before.
inline std::string units_comment(const output_units& units) {
    if (!units.given) return "";
    char spacing[32];
    char scale[32];
    const std::string length(spacing, std::to_chars(spacing, spacing + sizeof spacing, units.spacing).ptr);
    const std::string time(scale, std::to_chars(scale, scale + sizeof scale, units.time_scale).ptr);
    return "# units: length = grid spacings x " + length + ", time = frame-file time x " + time + "\n";
}
