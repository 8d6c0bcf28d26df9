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

// R^n - R0^n = k t fitted to (t[i], r[i]): for each n the least-squares
// line of r^n against t, and n where that line leaves the smallest share of
// the variance of r^n unexplained (1 - its R^2), found in [MIN_EXPONENT,
// MAX_EXPONENT]. The share rather than the plain residual, since r^n grows
// with n. Not valid with fewer than three distinct times or radii that are
// not positive, nor when the best n is at an end of the range.
inline constexpr double MIN_EXPONENT = 0.5;
inline constexpr double MAX_EXPONENT = 8.0;
struct growth_fit {
    bool valid = false;
    double exponent = 0.0;   // n
    double rate = 0.0;       // k
    double intercept = 0.0;  // R0^n
    double r_squared = 0.0;  // of the line at n
};
growth_fit fit_growth_exponent(const std::vector<double>& t, const std::vector<double>& r);

// Bins of the drawn R/<R> histogram for `grains` grains: the largest number
// of whole groups of the RADIUS_BINS fine bins that leaves at least
// MIN_GRAINS_PER_BIN grains a bin on average (at least one bin).
inline constexpr std::uint32_t MIN_GRAINS_PER_BIN = 5;
int histogram_bins(std::uint32_t grains);

// The histogram of `histogram` in histogram_bins(histogram.grains) bins:
// the fine bins added up in groups.
struct merged_bin {
    double low;
    double high;
    std::uint32_t count;
    double density;  // fraction of the grains per unit R/<R>
};
void merge_bins(const radius_histogram& histogram, std::vector<merged_bin>& bins);

// The histograms as drawn, as CSV text: a header, then one row per
// checkpoint and bin: checkpoint_time,grains,bin_low,bin_high,count,density
// (density: fraction of the grains per unit R/<R>).
std::string histogram_csv(const coarsening_record& record);

// The name of the histogram CSV of plot `path`: its ending replaced by
// .histogram.csv.
std::string histogram_csv_path(const std::string& path);

// Draws the four panels into `path`; false with a one-line reason when the
// file cannot be written.
bool write_coarsening_plot(const std::string& path, const coarsening_record& record, std::string& error);

// The drawing and the growth fit are done by the plot module, loaded on the
// first call of either. This loads it now, so that a run with a plot fails
// at its start rather than at its end; false with the one-line reason
// ("cannot load the plot module 'PATH': ...") when it cannot be loaded.
// fit_growth_exponent() without the module is not valid.
bool load_plot_module(std::string& error);
