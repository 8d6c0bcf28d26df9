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
//
// Its interval: the n around the best one whose 1 - R^2 stays within
// (1 + 1 / (m - 3)) times the smallest, m being the number of frames (three
// parameters fitted). For normal errors this is the interval of one
// standard deviation of the profile of the residual, the residual's scale
// taken from its minimum. It ends at the ends of the range at most, and is
// not defined (NaN) with fewer than four frames.
inline constexpr double MIN_EXPONENT = 0.5;
inline constexpr double MAX_EXPONENT = 8.0;
struct growth_fit {
    bool valid = false;
    double exponent = 0.0;   // n
    double rate = 0.0;       // k
    double intercept = 0.0;  // R0^n
    double r_squared = 0.0;  // of the line at n
    double exponent_low = 0.0;   // the interval of n
    double exponent_high = 0.0;
    std::size_t frames = 0;  // frames fitted
    double fit_from = 0.0;   // the earliest time they may have
};
growth_fit fit_growth_exponent(const std::vector<double>& t, const std::vector<double>& r);

// The growth fit of a run, the one the plot shows and PLOT.fit.csv holds:
// R is `mean_grain_radius` (the mean of the grains' radii), the frames
// those with such a radius from record.fit_from on, or, where that is NaN,
// from the first frame's time plus a fifth of the span to the last one's.
growth_fit record_growth_fit(const coarsening_record& record);

// The fit as CSV text: a header and one row,
// n,n_low,n_high,n_error,k,r0_n,r_squared,fit_from,frames
// (n_error: half the interval; all empty when there is no fit).
std::string fit_csv(const coarsening_record& record, const growth_fit& fit);

// The number of grains with each neighbour count F at every checkpoint, as
// CSV text: checkpoint_time,grains,neighbours,count,fraction, F from 0 to
// the largest one met (fraction: p(F), of the grains of the checkpoint).
std::string faces_csv(const coarsening_record& record);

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
// The name of a file beside plot `path`: its ending replaced by `ending`.
std::string plot_side_path(const std::string& path, const char* ending);

// Draws the four panels in `format` into the open file `fd` at its offset;
// false with a one-line reason (no path in it) when the plot could not be
// written whole.
bool write_coarsening_plot(int fd, plot_format format, const coarsening_record& record, std::string& reason);

// The drawing and the growth fit are done by the plot module, loaded on the
// first call of either. This loads it now, so that a run with a plot fails
// at its start rather than at its end; false with the one-line reason
// ("cannot load the plot module 'PATH': ...") when it cannot be loaded.
// fit_growth_exponent() without the module is not valid.
bool load_plot_module(std::string& error);
