#include "output/coarsening_plot.h"

#include "core/messages.h"

#include <plplot.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>


bool plot_format_from_path(const std::string& path, plot_format& format) {
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || path.size() - dot != 4) return false;
    std::string ending = path.substr(dot + 1);
    for (char& c : ending) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ending == "png") {
        format = plot_format::png;
    } else if (ending == "svg") {
        format = plot_format::svg;
    } else if (ending == "pdf") {
        format = plot_format::pdf;
    } else {
        return false;
    }
    return true;
}

line_fit fit_line(const std::vector<double>& x, const std::vector<double>& y) {
    line_fit fit;
    const std::size_t n = std::min(x.size(), y.size());
    if (n < 2) return fit;
    double x_mean = 0.0;
    double y_mean = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        x_mean += x[i];
        y_mean += y[i];
    }
    x_mean /= static_cast<double>(n);
    y_mean /= static_cast<double>(n);
    // Centred sums keep large times from cancelling the digits of the slope.
    double sxx = 0.0;
    double sxy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        sxx += (x[i] - x_mean) * (x[i] - x_mean);
        sxy += (x[i] - x_mean) * (y[i] - y_mean);
    }
    if (!(sxx > 0.0)) return fit;
    fit.valid = true;
    fit.slope = sxy / sxx;
    fit.intercept = y_mean - fit.slope * x_mean;
    return fit;
}

namespace {

// Page size: pixels for PNG, points for the vector formats.
constexpr PLINT PNG_WIDTH = 1200;
constexpr PLINT PNG_HEIGHT = 900;
constexpr PLINT VECTOR_WIDTH = 864;  // 12 x 9 inches
constexpr PLINT VECTOR_HEIGHT = 648;
constexpr PLFLT CHAR_SCALE = 0.75;
constexpr PLINT AXIS_DIGITS = 8;  // grain counts up to 262,144 in full, no exponent
constexpr PLFLT LINE_WIDTH = 2.0;
constexpr PLFLT LEGEND_TEXT_SCALE = 0.75;
constexpr PLFLT RANGE_MARGIN = 0.05;

// Colour map 0: background, ink, then one colour per data series.
enum colour : PLINT { BACKGROUND = 0, INK = 1, FIRST_SERIES = 2 };
constexpr PLINT PALETTE_RED[] = {255, 0, 31, 214, 44, 255, 148, 140, 23, 127};
constexpr PLINT PALETTE_GREEN[] = {255, 0, 119, 39, 160, 127, 103, 86, 190, 127};
constexpr PLINT PALETTE_BLUE[] = {255, 0, 180, 40, 44, 14, 189, 75, 207, 127};
constexpr PLINT PALETTE_SIZE = sizeof PALETTE_RED / sizeof PALETTE_RED[0];
constexpr PLINT SERIES_COLOURS = PALETTE_SIZE - FIRST_SERIES;

PLINT series_colour(std::size_t n) {
    return FIRST_SERIES + static_cast<PLINT>(n % SERIES_COLOURS);
}

const char* device_name(plot_format format) {
    switch (format) {
        case plot_format::png: return "pngcairo";
        case plot_format::svg: return "svgcairo";
        case plot_format::pdf: return "pdfcairo";
    }
    return "pngcairo";
}

struct axis_range {
    double low;
    double high;
};

// A range covering `values` with a margin; never empty, so the axes can
// always be drawn.
axis_range range_of(const std::vector<double>& values, bool from_zero) {
    double low = from_zero ? 0.0 : HUGE_VAL;
    double high = -HUGE_VAL;
    for (double v : values) {
        low = std::min(low, v);
        high = std::max(high, v);
    }
    if (!(high >= low)) return {0.0, 1.0};
    if (high == low) return {low - 0.5, high + 0.5};
    const double margin = (high - low) * RANGE_MARGIN;
    return {from_zero && low >= 0.0 ? low : low - margin, high + margin};
}

void shortest_text(char* out, std::size_t size, double v) {
    *std::to_chars(out, out + size - 1, v).ptr = '\0';
}

void begin_panel(PLFLT left, PLFLT right, PLFLT bottom, PLFLT top, axis_range x, axis_range y) {
    plcol0(INK);
    plwidth(1.0);
    plvpor(left, right, bottom, top);
    plwind(x.low, x.high, y.low, y.high);
    plbox("bcnstg", 0.0, 0, "bcnstvg", 0.0, 0);
}

void draw_series(const std::vector<double>& x, const std::vector<double>& y, PLINT colour) {
    if (x.empty()) return;
    plcol0(colour);
    plwidth(LINE_WIDTH);
    plline(static_cast<PLINT>(x.size()), x.data(), y.data());
}

// Frames with a finite time (and a finite radius, for the second panel).
struct frame_series {
    std::vector<double> time;
    std::vector<double> grains;
    std::vector<double> radius_time;
    std::vector<double> radius_squared;
};

frame_series collect_frames(const coarsening_record& record) {
    frame_series series;
    for (const coarsening_frame& f : record.frames) {
        if (!std::isfinite(f.time)) continue;
        series.time.push_back(f.time);
        series.grains.push_back(f.grains);
        if (f.grains > 0 && std::isfinite(f.mean_radius)) {
            series.radius_time.push_back(f.time);
            series.radius_squared.push_back(f.mean_radius * f.mean_radius);
        }
    }
    return series;
}

void draw_grain_count(const frame_series& series) {
    begin_panel(0.11, 0.46, 0.60, 0.92, range_of(series.time, false),
                range_of(series.grains, true));
    draw_series(series.time, series.grains, series_colour(0));
    plcol0(INK);
    plmtex("t", 3.0, 0.5, 0.5, "Number of grains");
    pllab("time (frame-file units)", "", "");
    // Six-digit tick labels need more room than the default label offset.
    plmtex("l", 6.0, 0.5, 0.5, "number of grains");
}

void draw_radius_squared(const frame_series& series) {
    const axis_range x = range_of(series.radius_time, false);
    begin_panel(0.58, 0.96, 0.60, 0.92, x, range_of(series.radius_squared, true));
    draw_series(series.radius_time, series.radius_squared, series_colour(0));

    const line_fit fit = fit_line(series.radius_time, series.radius_squared);
    char rate[80];
    if (fit.valid) {
        const std::vector<double> line_x = {x.low, x.high};
        const std::vector<double> line_y = {fit.intercept + fit.slope * x.low,
                                            fit.intercept + fit.slope * x.high};
        draw_series(line_x, line_y, series_colour(1));
        std::snprintf(rate, sizeof rate, "%.5g grid spacings#u2#d per time unit", fit.slope);
    } else {
        std::snprintf(rate, sizeof rate, "needs two distinct times");
    }
    plcol0(INK);
    pllab("time (frame-file units)", "<R>#u2#d (grid spacings#u2#d)", "");
    plmtex("t", 3.0, 0.5, 0.5, "Mean grain radius squared");
    // <R>^2 grows with time, so the lower right corner is clear of the data.
    plcol0(series_colour(1));
    plmtex("b", -3.2, 0.97, 1.0, "least-squares slope (coarsening rate):");
    plmtex("b", -1.6, 0.97, 1.0, rate);
}

// Fraction of grains per unit of R/<R> in each bin, drawn as a step outline.
void histogram_outline(const radius_histogram& h, std::vector<double>& x, std::vector<double>& y) {
    const double bin_width = RADIUS_RATIO_MAX / RADIUS_BINS;
    x.clear();
    y.clear();
    for (int b = 0; b < RADIUS_BINS; ++b) {
        const double density = h.grains > 0 ? h.counts[b] / (h.grains * bin_width) : 0.0;
        x.push_back(b * bin_width);
        y.push_back(density);
        x.push_back((b + 1) * bin_width);
        y.push_back(density);
    }
}

void draw_radius_distribution(const coarsening_record& record) {
    std::vector<double> all_density;
    std::vector<double> x;
    std::vector<double> y;
    for (const radius_histogram& h : record.checkpoints) {
        histogram_outline(h, x, y);
        all_density.insert(all_density.end(), y.begin(), y.end());
    }
    begin_panel(0.09, 0.96, 0.08, 0.46, axis_range{0.0, RADIUS_RATIO_MAX},
                range_of(all_density, true));

    std::vector<std::string> labels;
    for (std::size_t n = 0; n < record.checkpoints.size(); ++n) {
        histogram_outline(record.checkpoints[n], x, y);
        draw_series(x, y, series_colour(n));
        char time_text[40];
        shortest_text(time_text, sizeof time_text, record.checkpoints[n].checkpoint_time);
        labels.push_back(std::string("t = ") + time_text);
    }
    plcol0(INK);
    pllab("R/<R> (R: radius of the sphere of a grain's volume, in grid spacings)",
          "grains per unit R/<R> (fraction)", "Normalised grain radius distribution");
    if (labels.empty()) return;

    const std::size_t n = labels.size();
    std::vector<const char*> text(n);
    std::vector<PLINT> opts(n, PL_LEGEND_LINE);
    std::vector<PLINT> colours(n);
    std::vector<PLINT> styles(n, 1);
    std::vector<PLFLT> widths(n, LINE_WIDTH);
    for (std::size_t i = 0; i < n; ++i) {
        text[i] = labels[i].c_str();
        colours[i] = series_colour(i);
    }
    std::vector<PLINT> text_colours(n, INK);
    PLFLT legend_width = 0.0;
    PLFLT legend_height = 0.0;
    plwidth(1.0);
    pllegend(&legend_width, &legend_height, PL_LEGEND_BACKGROUND | PL_LEGEND_BOUNDING_BOX,
             PL_POSITION_RIGHT | PL_POSITION_TOP | PL_POSITION_INSIDE, 0.02, 0.03, 0.08,
             BACKGROUND, INK, 1, 0, 0, static_cast<PLINT>(n), opts.data(), 1.0, LEGEND_TEXT_SCALE, 2.0, 0.0,
             text_colours.data(), text.data(), nullptr, nullptr, nullptr, nullptr,
             colours.data(), styles.data(), widths.data(), nullptr, nullptr, nullptr, nullptr);
}


}  // namespace

bool write_coarsening_plot(const std::string& path, const coarsening_record& record,
                           std::string& error) {
    plot_format format;
    if (!plot_format_from_path(path, format)) {
        error = cannot("write", path, "unknown plot format (the name must end in .png, .svg or .pdf)");
        return false;
    }
    // The plotting library ends the process when it cannot open its file,
    // so the path is tried here first.
    std::FILE* probe = std::fopen(path.c_str(), "wb");
    if (probe == nullptr) {
        error = cannot_errno("write", path, errno);
        return false;
    }
    std::fclose(probe);

    const frame_series series = collect_frames(record);
    PLINT stream = 0;
    plmkstrm(&stream);
    plsdev(device_name(format));
    plsfnam(path.c_str());
    if (format == plot_format::png) {
        plspage(0.0, 0.0, PNG_WIDTH, PNG_HEIGHT, 0, 0);
    } else {
        plspage(0.0, 0.0, VECTOR_WIDTH, VECTOR_HEIGHT, 0, 0);
    }
    plscmap0(PALETTE_RED, PALETTE_GREEN, PALETTE_BLUE, PALETTE_SIZE);
    plinit();
    pladv(0);
    plschr(0.0, CHAR_SCALE);
    plsyax(AXIS_DIGITS, 0);
    draw_grain_count(series);
    draw_radius_squared(series);
    draw_radius_distribution(record);
    plend1();

    struct stat written;
    if (stat(path.c_str(), &written) != 0 || written.st_size == 0) {
        error = cannot("write", path, "the plot could not be written");
        return false;
    }
    return true;
}
