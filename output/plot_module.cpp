// The plot module: the coarsening plot drawn with PLplot's cairo drivers and
// the growth exponent found with GSL's minimiser. Loaded by the program only
// for a run with a plot, so that no other run loads those libraries; the
// program makes, checks and renames the file (output/coarsening_plot.cpp).
#include "output/plot_module.h"

#include <gsl/gsl_errno.h>
#include <gsl/gsl_min.h>
#include <plplot.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Null until gv_plot_module stores the caller's table here, so that entry has to be called before
// either function of the table it returns: the exponent fit and the drawing both reach fit_line
// through this pointer, and the distribution panel reaches merge_bins. Only the address is kept,
// so the caller's table must outlive every later call.
const plot_program_services* program = nullptr;

}  // namespace

// The program's own computations, through the table it hands over.
line_fit fit_line(const std::vector<double>& x, const std::vector<double>& y) { return program->fit_line(x, y); }
void merge_bins(const radius_histogram& h, std::vector<merged_bin>& bins) { program->merge_bins(h, bins); }

namespace {

// 1 - R^2 of the line of r^n against t: the share of the variance of r^n
// the line leaves; 1 where there is no line.
struct power_data {
    const std::vector<double>* t;
    const std::vector<double>* r;
    // Overwritten by each call of unexplained with r^n for that call's n; fit_growth_exponent
    // reads it back after its last call.
    std::vector<double> powers;
};

double unexplained(double n, void* context) {
    power_data& data = *static_cast<power_data*>(context);
    const std::vector<double>& r = *data.r;
    data.powers.resize(r.size());
    for (std::size_t i = 0; i < r.size(); ++i) data.powers[i] = std::pow(r[i], n);
    const line_fit line = fit_line(*data.t, data.powers);
    if (!line.valid) return 1.0;
    double mean = 0.0;
    for (double y : data.powers) mean += y;
    mean /= static_cast<double>(data.powers.size());
    double total = 0.0;
    double left = 0.0;
    for (std::size_t i = 0; i < r.size(); ++i) {
        const double off = data.powers[i] - (line.intercept + line.slope * (*data.t)[i]);
        left += off * off;
        total += (data.powers[i] - mean) * (data.powers[i] - mean);
    }
    // Equal powers would give 0/0. Written as a negation so that a NaN, as from powers that
    // overflow to infinity, also ends here and counts as the worst fit.
    if (!(total > 0.0)) return 1.0;
    return left / total;
}

constexpr double EXPONENT_STEP = 0.05;  // of the scan that brackets the minimum
constexpr double EXPONENT_TOLERANCE = 1e-7;
constexpr int EXPONENT_ITERATIONS = 200;
// The interval's ends: found by steps of this size outwards from the best
// n, then halved down to the tolerance.
constexpr double INTERVAL_STEP = 0.01;
constexpr int FITTED_PARAMETERS = 3;  // n, k and R0^n

// The end of the interval on the side `direction` (-1 or +1) of `best`:
// the last n where unexplained() stays at most `limit`.
double interval_end(double best, int direction, double limit, power_data& data) {
    const double bound = direction < 0 ? MIN_EXPONENT : MAX_EXPONENT;
    double inside = best;
    for (;;) {
        double next = inside + direction * INTERVAL_STEP;
        if (direction < 0 ? next <= bound : next >= bound) {
            if (unexplained(bound, &data) <= limit) return bound;
            next = bound;
        }
        if (unexplained(next, &data) > limit) {
            double outside = next;
            while (std::fabs(outside - inside) > EXPONENT_TOLERANCE) {
                const double middle = (inside + outside) / 2.0;
                (unexplained(middle, &data) <= limit ? inside : outside) = middle;
            }
            return inside;
        }
        inside = next;
    }
}

}  // namespace

growth_fit fit_growth_exponent(const std::vector<double>& t, const std::vector<double>& r) {
    growth_fit fit;
    const std::size_t n = std::min(t.size(), r.size());
    std::vector<double> times(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(n));
    std::vector<double> radii(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(n));
    std::vector<double> distinct = times;
    std::sort(distinct.begin(), distinct.end());
    if (std::unique(distinct.begin(), distinct.end()) - distinct.begin() < 3) return fit;
    for (std::size_t i = 0; i < n; ++i)
        if (!(radii[i] > 0.0) || !std::isfinite(radii[i]) || !std::isfinite(times[i])) return fit;

    power_data data{&times, &radii, {}};
    // A scan finds the lowest step, which brackets the minimum for the
    // one-dimensional minimiser.
    const int steps = static_cast<int>(std::lround((MAX_EXPONENT - MIN_EXPONENT) / EXPONENT_STEP));
    int best = 0;
    double best_value = HUGE_VAL;
    for (int s = 0; s <= steps; ++s) {
        const double value = unexplained(MIN_EXPONENT + s * EXPONENT_STEP, &data);
        if (value < best_value) {
            best_value = value;
            best = s;
        }
    }
    if (best == 0 || best == steps) return fit;
    double exponent = MIN_EXPONENT + best * EXPONENT_STEP;
    double low = exponent - EXPONENT_STEP;
    double high = exponent + EXPONENT_STEP;
    // An exact fit leaves nothing to minimise further.
    if (best_value > 0.0 && unexplained(low, &data) > best_value && unexplained(high, &data) > best_value) {
        gsl_error_handler_t* handler = gsl_set_error_handler_off();
        gsl_function function{unexplained, &data};
        gsl_min_fminimizer* minimiser = gsl_min_fminimizer_alloc(gsl_min_fminimizer_brent);
        if (minimiser != nullptr && gsl_min_fminimizer_set(minimiser, &function, exponent, low, high) == GSL_SUCCESS) {
            for (int i = 0; i < EXPONENT_ITERATIONS; ++i) {
                if (gsl_min_fminimizer_iterate(minimiser) != GSL_SUCCESS) break;
                exponent = gsl_min_fminimizer_x_minimum(minimiser);
                low = gsl_min_fminimizer_x_lower(minimiser);
                high = gsl_min_fminimizer_x_upper(minimiser);
                if (gsl_min_test_interval(low, high, EXPONENT_TOLERANCE, 0.0) == GSL_SUCCESS) break;
            }
        }
        if (minimiser != nullptr) gsl_min_fminimizer_free(minimiser);
        gsl_set_error_handler(handler);
    }
    const double left = unexplained(exponent, &data);
    const line_fit line = fit_line(times, data.powers);
    if (!line.valid) return fit;
    if (n > FITTED_PARAMETERS) {
        const double limit = left * (1.0 + 1.0 / static_cast<double>(n - FITTED_PARAMETERS));
        fit.exponent_low = interval_end(exponent, -1, limit, data);
        fit.exponent_high = interval_end(exponent, +1, limit, data);
    } else {
        fit.exponent_low = fit.exponent_high = std::nan("");
    }
    fit.frames = n;
    fit.valid = true;
    fit.exponent = exponent;
    fit.rate = line.slope;
    fit.intercept = line.intercept;
    fit.r_squared = 1.0 - left;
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
// The three arrays are read in parallel, one index per colour, and the size is taken from the red
// one: a colour added or removed must change all three.
constexpr PLINT PALETTE_RED[] = {255, 0, 31, 214, 44, 255, 148, 140, 23, 127};
constexpr PLINT PALETTE_GREEN[] = {255, 0, 119, 39, 160, 127, 103, 86, 190, 127};
constexpr PLINT PALETTE_BLUE[] = {255, 0, 180, 40, 44, 14, 189, 75, 207, 127};
constexpr PLINT PALETTE_SIZE = sizeof PALETTE_RED / sizeof PALETTE_RED[0];
constexpr PLINT SERIES_COLOURS = PALETTE_SIZE - FIRST_SERIES;

// Skips background and ink and starts again after the last colour: with 10 entries there are 8
// series colours, so series 7 gets index 9 and series 8 gets index 2 again.
PLINT series_colour(std::size_t n) { return FIRST_SERIES + static_cast<PLINT>(n % SERIES_COLOURS); }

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
    // from_zero only sets the starting point; a negative value still pulls the low end below zero.
    double low = from_zero ? 0.0 : HUGE_VAL;
    double high = -HUGE_VAL;
    for (double v : values) {
        low = std::min(low, v);
        high = std::max(high, v);
    }
    // True for an empty list, where high is still minus infinity.
    if (!(high >= low)) return {0.0, 1.0};
    // A single value of 5 gives 4.5 to 5.5; a zero-width window could not be scaled.
    if (high == low) return {low - 0.5, high + 0.5};
    const double margin = (high - low) * RANGE_MARGIN;
    // Values 100 to 200 give 95 to 205, or 0 to 210 with from_zero: a range resting on zero gets
    // no margin below it.
    return {from_zero && low >= 0.0 ? low : low - margin, high + margin};
}

// to_chars writes the shortest digits that read back as the same double and adds no terminator, so
// one byte is held back for it.
void shortest_text(char* out, std::size_t size, double v) { *std::to_chars(out, out + size - 1, v).ptr = '\0'; }

// Must come before anything else a panel draws: the viewport, in fractions of the page, and then
// the window, in data units, stay in force for the later lines, points and labels. The zero tick
// intervals leave the spacing to PLplot.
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

// The units of the axes: grid spacings and frame-file units unless
// --spacing or --time-scale gave others.
const char* length_unit(const output_units& units) {
    return units.spacing != 1.0 ? "spacing units" : "grid spacings";
}
const char* time_unit(const output_units& units) {
    return units.time_scale != 1.0 ? "time-scale units" : "frame-file units";
}
std::string time_label(const output_units& units) { return std::string("time (") + time_unit(units) + ")"; }

// Frames with a finite time (and a finite radius, for the second panel).
struct frame_series {
    // Two pairs of parallel vectors; the radius pair may be shorter, since a frame without grains
    // still counts in the first pair.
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
        if (f.sized_grains > 0 && std::isfinite(f.mean_grain_radius)) {
            series.radius_time.push_back(f.time);
            series.radius_squared.push_back(f.mean_grain_radius * f.mean_grain_radius);
        }
    }
    return series;
}

void draw_grain_count(const frame_series& series, const output_units& units) {
    begin_panel(0.11, 0.46, 0.60, 0.92, range_of(series.time, false), range_of(series.grains, true));
    draw_series(series.time, series.grains, series_colour(0));
    plcol0(INK);
    plmtex("t", 3.0, 0.5, 0.5, "Number of grains");
    pllab(time_label(units).c_str(), "", "");
    // Six-digit tick labels need more room than the default label offset.
    plmtex("l", 6.0, 0.5, 0.5, "number of grains");
}

void draw_radius_squared(const frame_series& series, const output_units& units, const growth_fit& growth) {
    const axis_range x = range_of(series.radius_time, false);
    begin_panel(0.58, 0.96, 0.60, 0.92, x, range_of(series.radius_squared, true));
    draw_series(series.radius_time, series.radius_squared, series_colour(0));

    // The line through the frames of the growth fit.
    std::vector<double> fit_time;
    std::vector<double> fit_squared;
    for (std::size_t i = 0; i < series.radius_time.size(); ++i) {
        if (!(series.radius_time[i] >= growth.fit_from)) continue;
        fit_time.push_back(series.radius_time[i]);
        fit_squared.push_back(series.radius_squared[i]);
    }
    const line_fit fit = fit_line(fit_time, fit_squared);
    char rate[96];
    if (fit.valid) {
        const std::vector<double> line_x = {fit_time.front(), x.high};
        const std::vector<double> line_y = {fit.intercept + fit.slope * line_x[0], fit.intercept + fit.slope * x.high};
        draw_series(line_x, line_y, series_colour(1));
        std::snprintf(rate, sizeof rate, "%.5g %s#u2#d per time unit", fit.slope, length_unit(units));
    } else {
        std::snprintf(rate, sizeof rate, "needs two distinct times");
    }
    char from[40];
    shortest_text(from, sizeof from, growth.fit_from);
    char exponent[160];
    if (growth.valid && !std::isnan(growth.exponent_low)) {
        std::snprintf(exponent, sizeof exponent, "R#un#d-R#d0#u#un#d = kt, t >= %s: n = %.2f +/- %.2f", from,
                      growth.exponent, (growth.exponent_high - growth.exponent_low) / 2.0);
    } else if (growth.valid) {
        std::snprintf(exponent, sizeof exponent, "R#un#d-R#d0#u#un#d = kt, t >= %s: n = %.2f", from,
                      growth.exponent);
    } else {
        std::snprintf(exponent, sizeof exponent, "R#un#d-R#d0#u#un#d = kt, t >= %s: n not found", from);
    }
    plcol0(INK);
    const std::string y_label = std::string("<R>#u2#d (") + length_unit(units) + "#u2#d)";
    pllab(time_label(units).c_str(), y_label.c_str(), "");
    plmtex("t", 3.0, 0.5, 0.5, "Mean grain radius squared");
    // The exponent between the title and the box; the slope in the upper
    // left corner, clear of the data since <R>^2 grows with time, two lines
    // apart so that a superscript stays clear of the line above it.
    plmtex("t", 1.2, 0.5, 0.5, exponent);
    plcol0(series_colour(1));
    plschr(0.0, CHAR_SCALE * 0.85);
    plmtex("t", -1.6, 0.03, 0.0, "least-squares slope (fitted frames):");
    plmtex("t", -3.6, 0.03, 0.0, rate);
    plschr(0.0, CHAR_SCALE);
    plcol0(INK);
}

// Drawn as a step outline.
void histogram_outline(const radius_histogram& h, std::vector<double>& x, std::vector<double>& y) {
    std::vector<merged_bin> bins;
    merge_bins(h, bins);
    x.clear();
    y.clear();
    for (const merged_bin& b : bins) {
        // Two points per bin make the steps: bins 0 to 0.1 at density 2 and 0.1 to 0.2 at density
        // 3 give (0, 2), (0.1, 2), (0.1, 3), (0.2, 3).
        x.push_back(b.low);
        y.push_back(b.density);
        x.push_back(b.high);
        y.push_back(b.density);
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
    begin_panel(0.11, 0.46, 0.08, 0.40, axis_range{0.0, RADIUS_RATIO_MAX}, range_of(all_density, true));

    std::vector<std::string> labels;
    for (std::size_t n = 0; n < record.checkpoints.size(); ++n) {
        histogram_outline(record.checkpoints[n], x, y);
        draw_series(x, y, series_colour(n));
        char time_text[40];
        shortest_text(time_text, sizeof time_text, record.checkpoints[n].checkpoint_time);
        labels.push_back(std::string("t = ") + time_text);
    }
    plcol0(INK);
    pllab(record.units.dimensions == 2 ? "R/<R> (R: radius of the circle of a grain's area)"
                                       : "R/<R> (R: radius of the sphere of a grain's volume)",
          "grains per unit R/<R> (fraction)", "");
    plmtex("t", 2.0, 0.5, 0.5, "Normalised grain radius distribution");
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
             PL_POSITION_RIGHT | PL_POSITION_TOP | PL_POSITION_INSIDE, 0.02, 0.03, 0.08, BACKGROUND, INK, 1, 0, 0,
             static_cast<PLINT>(n), opts.data(), 1.0, LEGEND_TEXT_SCALE, 2.0, 0.0, text_colours.data(), text.data(),
             nullptr, nullptr, nullptr, nullptr, colours.data(), styles.data(), widths.data(), nullptr, nullptr,
             nullptr, nullptr);
}

// Mean rate of volume change against the number of face neighbours, with
// its standard error and the number of grains behind each mean; in a plane
// also the line k (F - 6) fitted to the rates.
void draw_volume_rates(const coarsening_record& record) {
    const bool plane = record.units.dimensions == 2;
    std::vector<double> x;
    std::vector<double> y;
    std::vector<double> low;
    std::vector<double> high;
    std::vector<std::uint64_t> samples;
    double along = 0.0;   // of the line through F = 6: sum of (F - 6) dV/dt
    double across = 0.0;  // and of (F - 6)^2, over every grain and frame pair
    for (std::size_t n = 0; n < record.rates.size(); ++n) {
        const neighbour_rate& rate = record.rates[n];
        if (rate.samples == 0 || !std::isfinite(rate.rate_sum)) continue;
        const double count = static_cast<double>(rate.samples);
        const double mean = rate.rate_sum / count;
        double error = 0.0;
        if (rate.samples > 1) {
            const double variance = std::max(0.0, (rate.rate_square_sum - rate.rate_sum * mean) / (count - 1.0));
            error = std::sqrt(variance / count);
        }
        x.push_back(static_cast<double>(n));
        y.push_back(mean);
        low.push_back(mean - error);
        high.push_back(mean + error);
        samples.push_back(rate.samples);
        const double off = static_cast<double>(n) - 6.0;
        along += off * rate.rate_sum;
        across += off * off * count;
    }
    std::vector<double> y_span = low;
    y_span.insert(y_span.end(), high.begin(), high.end());
    y_span.push_back(0.0);
    const axis_range x_range = x.empty() ? axis_range{0.0, 1.0} : axis_range{x.front() - 1.0, x.back() + 1.0};
    const axis_range y_range = range_of(y_span, false);
    begin_panel(0.58, 0.96, 0.08, 0.40, x_range, y_range);
    const std::vector<double> zero_x = {x_range.low, x_range.high};
    const std::vector<double> zero_y = {0.0, 0.0};
    plcol0(INK);
    plline(2, zero_x.data(), zero_y.data());
    if (!x.empty()) {
        draw_series(x, y, series_colour(0));
        plcol0(series_colour(0));
        plwidth(1.0);
        plerry(static_cast<PLINT>(x.size()), x.data(), low.data(), high.data());
        plpoin(static_cast<PLINT>(x.size()), x.data(), y.data(), 17);
        // The grains behind each mean, upwards from the bottom of the panel.
        plcol0(INK);
        plschr(0.0, CHAR_SCALE * 0.55);
        const double label_y = y_range.low + (y_range.high - y_range.low) * 0.05;
        for (std::size_t i = 0; i < x.size(); ++i) {
            char count[24];
            shortest_text(count, sizeof count, static_cast<double>(samples[i]));
            plptex(x[i], label_y, 0.0, 1.0, 0.0, count);
        }
        plschr(0.0, CHAR_SCALE);
    }
    if (plane && across > 0.0) {
        const double slope = along / across;
        const std::vector<double> line_y = {slope * (x_range.low - 6.0), slope * (x_range.high - 6.0)};
        draw_series(zero_x, line_y, series_colour(1));
        char text[96];
        std::snprintf(text, sizeof text, "dA/dt = k (F - 6): k = %.4g", slope);
        plcol0(series_colour(1));
        plmtex("t", -3.0, 0.03, 0.0, text);
    }
    plcol0(INK);
    const std::string rate_unit = std::string(record.units.spacing != 1.0 ? "spacing units" : "points") +
                                  (record.units.spacing != 1.0 ? (plane ? "#u2#d" : "#u3#d") : "") + " / " +
                                  (record.units.time_scale != 1.0 ? "time-scale unit" : "time unit");
    const std::string y_label = std::string(plane ? "dA/dt (" : "dV/dt (") + rate_unit + ")";
    pllab(plane ? "edge neighbours F in the first frame" : "face neighbours F in the first frame", y_label.c_str(),
          "");
    plschr(0.0, CHAR_SCALE * 0.8);
    plmtex("t", -1.4, 0.03, 0.0, "means; bars: standard error; numbers: grain-frame pairs");
    plschr(0.0, CHAR_SCALE);
    plmtex("t", 2.0, 0.5, 0.5, plane ? "Area change against neighbours" : "Volume change against neighbours");
    if (x.empty()) plmtex("t", -2.0, 0.5, 0.5, "no grain in two consecutive frames");
}

void draw_plot(std::FILE* file, plot_format format, const coarsening_record& record, const growth_fit& growth) {
    const frame_series series = collect_frames(record);
    // PLplot looks for its font and palette files in PLPLOT_LIB before the
    // working directory, where any file of that name would be read instead.
    setenv("PLPLOT_LIB", GRAINVIEW_PLPLOT_DATA_DIR, 1);
    PLINT stream = 0;
    plmkstrm(&stream);
    plsdev(device_name(format));
    plsfile(file);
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
    draw_grain_count(series, record.units);
    draw_radius_squared(series, record.units, growth);
    draw_radius_distribution(record);
    draw_volume_rates(record);
    plend1();
}

const plot_module table = {fit_growth_exponent, draw_plot};

}  // namespace

// C linkage keeps the symbol equal to PLOT_MODULE_ENTRY, and default visibility exports it even
// when the module is built with hidden symbols. The returned table is static, so its address holds
// as long as the module stays loaded.
extern "C" __attribute__((visibility("default"))) const plot_module* gv_plot_module(
    const plot_program_services* services) {
    program = services;
    return &table;
}
