// The coarsening plot: grain count and squared mean radius against time,
// and the normalised radius distribution at each checkpoint taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/grain_records.h"

enum class plot_format { png, svg, pdf };

// The format named by the path's ending (.png, .svg, .pdf, any case).
bool plot_format_from_path(const std::string& path, plot_format& format);

struct line_fit {
    bool valid = false;  // false with fewer than two distinct x
    double slope = 0.0;
    double intercept = 0.0;
};

// Least-squares line through (x[i], y[i]).
line_fit fit_line(const std::vector<double>& x, const std::vector<double>& y);

// Draws the three panels into `path`; false with a one-line reason when the
// file cannot be written.
bool write_coarsening_plot(const std::string& path, const coarsening_record& record,
                           std::string& error);
