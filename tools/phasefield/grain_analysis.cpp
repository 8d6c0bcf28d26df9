/*
 * Reduces a grain field to one label per point and derives statistics from the labels. Labels come
 * either from a running simulation or from frame text, and both routes choose the largest entry in
 * the same way, so measure_grains gives comparable figures for either. Its sorted relative radii
 * can go on to radius_histogram, and mean radii gathered over several frames to fit_growth. The
 * functions keep no state between calls.
 */
#include "tools/phasefield/grain_analysis.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>

namespace phasefield {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

template <typename T>
bool read_number(const char*& text, const char* end, T& value) {
    while (text != end && is_space(*text)) ++text;
    // from_chars does not skip white space itself, hence the loop above. On failure the value is
    // unchanged and text stays at the token that could not be read.
    const auto [ptr, ec] = std::from_chars(text, end, value);
    if (ec != std::errc{} || ptr == text) return false;
    text = ptr;
    return true;
}

double sphere_radius(double volume) { return std::cbrt(3.0 * volume / (4.0 * std::numbers::pi)); }

}  // namespace

std::vector<std::int32_t> grain_labels(const simulation& sim) {
    const int points = sim.grid().points();
    std::vector<std::int32_t> labels(points, 0);
    for (int p = 0; p < points; ++p) {
        const int count = sim.count(p);
        // Without this the slot read below would belong to no entry; the label stays 0.
        if (count == 0) continue;
        const double* values = sim.values(p);
        int best = 0;
        for (int s = 1; s < count; ++s)
            if (values[s] > values[best]) best = s;
        labels[p] = sim.ids(p)[best];
    }
    return labels;
}

// On success text stops right after the last value, so a further call reads the next frame. On
// failure labels may be partly filled and text stays near the failing token.
bool read_frame_labels(const char*& text, const char* end, int points, double& time, std::vector<std::int32_t>& labels,
                       std::string& error) {
    labels.assign(points, 0);
    if (!read_number(text, end, time)) {
        error = "no frame time";
        return false;
    }
    for (int p = 0; p < points; ++p) {
        int count = 0;
        if (!read_number(text, end, count)) {
            error = "no count at point " + std::to_string(p);
            return false;
        }
        if (count > MAX_ENTRIES) {
            error = "count above " + std::to_string(MAX_ENTRIES) + " at point " + std::to_string(p);
            return false;
        }
        double best = 0.0;
        for (int s = 0; s < count; ++s) {
            std::int32_t id = 0;
            double value = 0.0;
            if (!read_number(text, end, id) || !read_number(text, end, value)) {
                error = "incomplete entry at point " + std::to_string(p);
                return false;
            }
            // The first entry is taken whatever its value, so even a value of 0 or less yields a
            // label; after that only a strictly larger one replaces it.
            if (s == 0 || value > best) {
                best = value;
                labels[p] = id;
            }
        }
    }
    return true;
}

// Labels must hold nx * ny * nz points with k fastest. Labels of 0 or less count as no grain: they
// add no volume and no neighbours.
grain_figures measure_grains(const std::vector<std::int32_t>& labels, grid_size grid) {
    grain_figures figures;
    std::int32_t top = 0;
    for (std::int32_t id : labels) top = std::max(top, id);
    // Past this point at least one grain exists, so the divisions by grains and the call to back()
    // are valid.
    if (top <= 0) return figures;

    // Dense indices of the grains present, in id order.
    std::vector<int> index(static_cast<std::size_t>(top) + 1, -1);
    // Both tables are sized by the highest id, not by the number of grains, so sparse large ids
    // cost memory and time.
    std::vector<long> volume(static_cast<std::size_t>(top) + 1, 0);
    for (std::int32_t id : labels)
        if (id > 0) ++volume[id];
    int grains = 0;
    for (std::int32_t id = 1; id <= top; ++id)
        if (volume[id] > 0) index[id] = grains++;
    figures.grains = grains;

    std::vector<double> radius;
    radius.reserve(grains);
    for (std::int32_t id = 1; id <= top; ++id)
        if (volume[id] > 0) radius.push_back(sphere_radius(static_cast<double>(volume[id])));
    double sum = 0.0;
    long points = 0;
    for (double r : radius) sum += r;
    for (std::int32_t id = 1; id <= top; ++id) points += volume[id];
    figures.mean_radius = sum / grains;
    figures.mean_volume_radius = sphere_radius(static_cast<double>(points) / grains);
    // Volumes of 8 and 64 have radii in the ratio 1 to 2, so their relative radii are 2/3 and 4/3.
    for (double r : radius) figures.relative_radii.push_back(r / figures.mean_radius);
    std::sort(figures.relative_radii.begin(), figures.relative_radii.end());
    figures.max_relative_radius = figures.relative_radii.back();

    // Distinct pairs of grains that meet across a face of the grid.
    std::vector<std::uint64_t> pairs;
    const int nx = grid.nx, ny = grid.ny, nz = grid.nz;
    auto meet = [&](std::int32_t u, std::int32_t v) {
        if (u == v || u <= 0 || v <= 0) return;
        const std::uint64_t lo = static_cast<std::uint64_t>(index[std::min(u, v)]);
        const std::uint64_t hi = static_cast<std::uint64_t>(index[std::max(u, v)]);
        // Both orders of a pair give the same key, with the smaller index in the upper 32 bits, so
        // sorting and unique reduce a shared boundary of many faces to one entry.
        pairs.push_back(lo << 32 | hi);
    };
    for (int i = 0; i < nx; ++i)
        for (int j = 0; j < ny; ++j)
            for (int k = 0; k < nz; ++k) {
                const std::int32_t here = labels[(static_cast<std::size_t>(i) * ny + j) * nz + k];
                // Looking only in the three positive directions visits each face once; the modulo
                // joins the last plane to the first.
                meet(here, labels[(static_cast<std::size_t>((i + 1) % nx) * ny + j) * nz + k]);
                meet(here, labels[(static_cast<std::size_t>(i) * ny + (j + 1) % ny) * nz + k]);
                meet(here, labels[(static_cast<std::size_t>(i) * ny + j) * nz + (k + 1) % nz]);
            }
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    // Each pair gives both of its grains one neighbour.
    figures.mean_faces = 2.0 * static_cast<double>(pairs.size()) / grains;
    return figures;
}

std::vector<double> radius_histogram(const std::vector<double>& relative_radii, double width, int bins) {
    std::vector<double> fraction(bins, 0.0);
    if (relative_radii.empty()) return fraction;
    for (double r : relative_radii) {
        // With width 0.25 a radius of 1.3 gives 5.2 and falls in bin 5. Radii beyond the last bin
        // are not counted but stay in the divisor, so the fractions can sum to less than 1.
        const int bin = static_cast<int>(std::floor(r / width));
        if (bin >= 0 && bin < bins) fraction[bin] += 1.0;
    }
    for (double& f : fraction) f /= static_cast<double>(relative_radii.size());
    return fraction;
}

growth_fit fit_growth(const std::vector<double>& times, const std::vector<double>& radii) {
    growth_fit best;
    const std::size_t samples = std::min(times.size(), radii.size());
    // Too few samples return a fit of all zeros, and n = 0 marks that, since real fits start at 1.
    if (samples < 3) return best;
    const double t0 = times[0], r0 = radii[0];
    double best_misfit = -1.0;
    for (int step = 0; step <= 4000; ++step) {
        const double n = 1.0 + step * 0.001;
        const double r0n = std::pow(r0, n);
        double numerator = 0.0, denominator = 0.0;
        for (std::size_t s = 1; s < samples; ++s) {
            const double dt = times[s] - t0;
            numerator += (std::pow(radii[s], n) - r0n) * dt;
            denominator += dt * dt;
        }
        // Zero when all samples share the first time, which leaves the slope undefined.
        if (denominator <= 0.0) return best;
        // Slope of the line through the first sample in R^n. For times 0, 1, 2 and squared radii
        // 1, 3, 5, n = 2 gives (2 * 1 + 4 * 2) / 5 = 2.
        const double k = numerator / denominator;
        double misfit = 0.0;
        for (std::size_t s = 0; s < samples; ++s) {
            const double base = r0n + k * (times[s] - t0);
            // A negative k can push the base to 0 or below, where a fractional power is not real;
            // the predicted radius is then 0.
            const double predicted = base > 0.0 ? std::pow(base, 1.0 / n) : 0.0;
            // Measured in R rather than R^n, whose scale changes with n and would make the trials
            // incomparable.
            misfit += (radii[s] - predicted) * (radii[s] - predicted);
        }
        if (best_misfit < 0.0 || misfit < best_misfit) {
            best_misfit = misfit;
            best.n = n;
            best.k = k;
        }
    }
    best.rms = std::sqrt(best_misfit / static_cast<double>(samples));
    return best;
}

}  // namespace phasefield
