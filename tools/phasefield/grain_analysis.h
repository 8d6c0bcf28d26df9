// Figures of a grain structure: grain count, radii, face neighbours, and
// the growth exponent of a series of mean radii.
//
// The grain at a point is the id of its largest entry (the lower slot on a
// tie); a grain's volume is its number of points and its radius R that of
// the sphere of that volume, (3 V / 4 pi)^(1/3) grid spacings.
#pragma once

#include "tools/phasefield/phasefield.h"

#include <cstdint>
#include <string>
#include <vector>

namespace phasefield {

// The grain at every point of the current field; 0 where a point has no
// entries.
std::vector<std::int32_t> grain_labels(const simulation& sim);

// Reads one frame of frame-file text from `text` (advanced past it): its
// time and the grain at each of `points` points. False with a reason when
// the text is not a whole frame.
bool read_frame_labels(const char*& text, const char* end, int points, double& time, std::vector<std::int32_t>& labels,
                       std::string& error);

struct grain_figures {
    int grains = 0;                      // grains with at least one point
    double mean_radius = 0.0;            // <R>, the mean of R over the grains
    double mean_volume_radius = 0.0;     // R of the mean volume, (3 <V> / 4 pi)^(1/3)
    double mean_faces = 0.0;             // mean number of other grains a grain touches across a face of the grid
    double max_relative_radius = 0.0;    // largest R / <R>
    std::vector<double> relative_radii;  // R / <R> of every grain, ascending
};

// Face neighbours are counted over the 6-neighbourhood with periodic wrap.
grain_figures measure_grains(const std::vector<std::int32_t>& labels, grid_size grid);

// Fraction of `relative_radii` in each bin [w i, w (i+1)), i < bins.
std::vector<double> radius_histogram(const std::vector<double>& relative_radii, double width, int bins);

struct growth_fit {
    double n = 0.0;  // exponent of R^n - R0^n = k (t - t0)
    double k = 0.0;
    double rms = 0.0;  // root-mean-square misfit of R
};

// Fits n and k of R^n - R0^n = k (t - t0) to the series, R0 and t0 being
// its first sample: for each trial n in [1, 5] the least-squares k, and the
// n whose curve misses the radii least.
growth_fit fit_growth(const std::vector<double>& times, const std::vector<double>& radii);

}  // namespace phasefield
