// The coarsening plot: grain count and squared mean radius against time,
// and the normalised radius distribution at each checkpoint taken.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class grain_volume_table;

inline constexpr int RADIUS_BINS = 40;
inline constexpr double RADIUS_RATIO_MAX = 3.0;  // histogram covers R/<R> in [0, 3)

struct coarsening_frame {
    double time;
    std::uint32_t grains;
    double mean_radius;  // meaningful only when grains > 0
};

struct radius_histogram {
    double checkpoint_time;
    std::uint32_t grains = 0;  // all grains, also those beyond the last bin
    std::array<std::uint32_t, RADIUS_BINS> counts{};
};

struct coarsening_record {
    std::vector<coarsening_frame> frames;
    std::vector<radius_histogram> checkpoints;
};

// Bins R/<R> of every grain in `table`, R from each grain's volume and <R>
// the mean of those radii.
radius_histogram make_radius_histogram(double checkpoint_time, const grain_volume_table& table);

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
