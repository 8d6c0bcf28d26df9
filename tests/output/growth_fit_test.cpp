// The fitted growth exponent and the histogram binning of the plot.
#include "output/coarsening_plot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

// Radii are generated from r^n = r0^n + k t and the fit has to find n and k again from t and r
// alone. For the first case, t = 300 gives r = sqrt(9 + 150) = 12.6.
TEST(growth_fit, finds_the_exponent_of_synthetic_coarsening) {
    const struct {
        double n, r0, k;
    } cases[] = {{2.0, 3.0, 0.5}, {3.0, 2.0, 4.0}, {2.5, 5.0, 1.0}, {4.0, 1.5, 30.0}, {1.2, 4.0, 0.05}};
    for (const auto& c : cases) {
        std::vector<double> t;
        std::vector<double> r;
        for (int i = 0; i <= 30; ++i) {
            t.push_back(10.0 * i);
            r.push_back(std::pow(std::pow(c.r0, c.n) + c.k * t.back(), 1.0 / c.n));
        }
        const growth_fit fit = fit_growth_exponent(t, r);
        ASSERT_TRUE(fit.valid) << "n " << c.n;
        EXPECT_NEAR(fit.exponent, c.n, 1e-3) << "n " << c.n;
        // Compared as a ratio because k runs from 0.05 to 30. The tolerance is wider than for n,
        // since a small error in n rescales r^n and k with it.
        EXPECT_NEAR(fit.rate / c.k, 1.0, 1e-2) << "n " << c.n;
        EXPECT_GT(fit.r_squared, 0.999999);
    }
}

TEST(growth_fit, noise_moves_the_exponent_little) {
    std::vector<double> t;
    std::vector<double> r;
    for (int i = 0; i <= 40; ++i) {
        t.push_back(5.0 * i);
        // The remainder runs from 0 to 10, so the factor stays between 0.998 and 1.002. It depends
        // on i alone, which makes the noise the same on each run.
        const double wobble = 1.0 + 0.002 * ((i * 7919) % 11 - 5) / 5.0;
        r.push_back(std::cbrt(8.0 + 2.0 * t.back()) * wobble);
    }
    const growth_fit fit = fit_growth_exponent(t, r);
    ASSERT_TRUE(fit.valid);
    // The radii follow r^3 = 8 + 2t before the wobble, hence an exponent of 3.
    EXPECT_NEAR(fit.exponent, 3.0, 0.3);
}

TEST(growth_fit, not_valid_without_enough_data) {
    // Two points lie on a straight line for any n, so they cannot single out an exponent.
    EXPECT_FALSE(fit_growth_exponent({0, 1}, {1, 2}).valid);
    // Four frames, but at two distinct times, which leaves the exponent as open as two frames do.
    EXPECT_FALSE(fit_growth_exponent({0, 0, 1, 1}, {1, 1, 2, 2}).valid);
    EXPECT_FALSE(fit_growth_exponent({0, 1, 2}, {1, 0, 2}).valid);        // a radius that is not positive
    EXPECT_FALSE(fit_growth_exponent({0, 1, 2, 3}, {2, 2, 2, 2}).valid);  // no growth: no line to fit
}

// The expected number is the largest divisor of 40 that leaves five grains a bin, and at least 1.
// For 39 grains 39 / 5 allows 7, and the largest divisor up to that is 5; for 199 the limit is 39
// and the answer 20.
TEST(histogram_bins, at_least_five_grains_a_bin_on_average) {
    const struct {
        std::uint32_t grains;
        int bins;
    } cases[] = {{0, 1},  {4, 1},   {10, 2},   {19, 2},   {20, 4},   {25, 5},     {39, 5},
                 {40, 8}, {50, 10}, {100, 20}, {199, 20}, {200, 40}, {100000, 40}};
    for (const auto& c : cases) {
        EXPECT_EQ(histogram_bins(c.grains), c.bins) << c.grains << " grains";
        // Each drawn bin must join a whole number of stored bins, otherwise counts would have to
        // be split.
        EXPECT_EQ(RADIUS_BINS % histogram_bins(c.grains), 0);
    }
}

TEST(histogram_csv, rows_per_checkpoint_and_drawn_bin) {
    coarsening_record record;
    radius_histogram h{};
    h.checkpoint_time = 60;
    h.grains = 10;  // two bins of 1.5
    // With two drawn bins, stored bins 0 to 19 form the first and 20 to 39 the second, so index 3
    // and index 25 land in different rows.
    h.counts[3] = 6;
    h.counts[25] = 3;  // one beyond the range is counted in grains only
    record.checkpoints.push_back(h);
    // Density is count / (grains x width): 6 / (10 x 1.5) = 0.4 and 3 / 15 = 0.2. The grain beyond
    // the range still counts in the divisor, so the area adds up to 0.9 and not 1.
    EXPECT_EQ(histogram_csv(record),
              "checkpoint_time,grains,bin_low,bin_high,count,density\n"
              "60,10,0,1.5,6,0.4\n"
              "60,10,1.5,3,3,0.2\n");
    EXPECT_EQ(histogram_csv_path("out/coarsening.png"), "out/coarsening.histogram.csv");
    // The dot belongs to the directory, so there is no ending to replace and the suffix is
    // appended.
    EXPECT_EQ(histogram_csv_path("a.b/plot"), "a.b/plot.histogram.csv");
}


// 1 - R^2 of the line of r^n against t, computed here on its own.
double unexplained_share(const std::vector<double>& t, const std::vector<double>& r, double n) {
    const std::size_t m = t.size();
    std::vector<double> y(m);
    double mt = 0, my = 0;
    for (std::size_t i = 0; i < m; ++i) {
        y[i] = std::pow(r[i], n);
        mt += t[i] / m;
        my += y[i] / m;
    }
    // A second pass, because the centred sums need the finished means.
    double stt = 0, sty = 0, syy = 0;
    for (std::size_t i = 0; i < m; ++i) {
        stt += (t[i] - mt) * (t[i] - mt);
        sty += (t[i] - mt) * (y[i] - my);
        syy += (y[i] - my) * (y[i] - my);
    }
    // Needs times that differ and radii that differ; otherwise the divisor is zero.
    return 1.0 - sty * sty / (stt * syy);
}

TEST(growth_fit, interval_is_where_the_residual_stays_within_its_profile_limit) {
    const struct {
        double n, r0, k, noise;
        int frames;
    } cases[] = {{2.0, 3.0, 0.5, 0.01, 25}, {3.0, 2.0, 4.0, 0.003, 12}, {2.0, 5.0, 0.2, 0.03, 40}};
    for (const auto& c : cases) {
        std::vector<double> t;
        std::vector<double> r;
        for (int i = 0; i < c.frames; ++i) {
            t.push_back(10.0 + 10.0 * i);
            // A fixed wobble of about the given size.
            const double wobble = 1.0 + c.noise * std::sin(i * 2.399963);
            r.push_back(std::pow(std::pow(c.r0, c.n) + c.k * t.back(), 1.0 / c.n) * wobble);
        }
        const growth_fit fit = fit_growth_exponent(t, r);
        ASSERT_TRUE(fit.valid);
        EXPECT_EQ(fit.frames, t.size());
        // A fine scan of the residual's profile, from the smallest value
        // outwards, to the first n beyond the limit on each side.
        constexpr double STEP = 1e-4;
        // The scan covers the range of exponents in steps of 1e-4; the array has one element more
        // than there are steps, to hold both ends.
        const int steps = static_cast<int>((MAX_EXPONENT - MIN_EXPONENT) / STEP);
        std::vector<double> u(static_cast<std::size_t>(steps) + 1);
        std::size_t best = 0;
        for (std::size_t s = 0; s < u.size(); ++s) {
            u[s] = unexplained_share(t, r, MIN_EXPONENT + s * STEP);
            // The strict comparison keeps the smallest n when two residuals are equal.
            if (u[s] < u[best]) best = s;
        }
        // Three quantities are fitted, n, slope and intercept, which leaves frames - 3 degrees of
        // freedom. The residual may rise by a factor of 1 + 1/22 = 1.045 for 25 frames and 1 + 1/9
        // = 1.11 for 12.
        const double limit = u[best] * (1.0 + 1.0 / (c.frames - 3));
        std::size_t low = best;
        std::size_t high = best;
        while (low > 0 && u[low - 1] <= limit) --low;
        while (high + 1 < u.size() && u[high + 1] <= limit) ++high;
        SCOPED_TRACE("n " + std::to_string(c.n) + ", " + std::to_string(c.frames) + " frames");
        // The scan knows its minimum and limits only to the nearest step, so two steps of
        // difference are allowed.
        EXPECT_NEAR(fit.exponent, MIN_EXPONENT + best * STEP, 2 * STEP);
        EXPECT_NEAR(fit.exponent_low, MIN_EXPONENT + low * STEP, 2 * STEP);
        EXPECT_NEAR(fit.exponent_high, MIN_EXPONENT + high * STEP, 2 * STEP);
        EXPECT_LT(fit.exponent_low, fit.exponent);
        EXPECT_GT(fit.exponent_high, fit.exponent);
        // The interval holds the true exponent at these noise levels.
        EXPECT_LE(fit.exponent_low, c.n + 0.05);
        EXPECT_GE(fit.exponent_high, c.n - 0.05);
    }
}

TEST(growth_fit, interval_needs_four_frames_and_closes_on_exact_data) {
    // With three frames the divisor frames - 3 is zero. The fit itself stays valid, and the
    // missing interval is reported as NaN.
    const growth_fit three = fit_growth_exponent({0, 10, 20}, {2.0, 3.0, 3.5});
    ASSERT_TRUE(three.valid);
    EXPECT_TRUE(std::isnan(three.exponent_low));
    EXPECT_TRUE(std::isnan(three.exponent_high));
    std::vector<double> t;
    std::vector<double> r;
    for (int i = 0; i < 10; ++i) {
        t.push_back(i);
        r.push_back(std::sqrt(4.0 + 3.0 * i));
    }
    const growth_fit exact = fit_growth_exponent(t, r);
    ASSERT_TRUE(exact.valid);
    // Equality is allowed because on exact data the residual is close to zero and the interval may
    // shrink to a point.
    EXPECT_LE(exact.exponent_low, exact.exponent);
    EXPECT_GE(exact.exponent_high, exact.exponent);
    EXPECT_LT(exact.exponent_high - exact.exponent_low, 1e-3);
}

// Frames of a run: a transient start, then R^2 - R0^2 = k t.
coarsening_record run_record(std::vector<double> times) {
    coarsening_record record;
    for (double t : times) {
        // At t = 50 the radius is 3.05 and at t = 60 it jumps to sqrt(39) = 6.24, so frames from
        // before 60 visibly spoil the fit.
        const double r = t < 60 ? 3.0 + 0.001 * t : std::sqrt(9.0 + 0.5 * t);
        // The third value is 99.0 in each frame: a fit that took it instead of r would see no
        // growth and not be valid.
        record.frames.push_back(coarsening_frame{t, 100, 99.0, 10, r});
    }
    return record;
}

TEST(growth_fit, of_a_run_uses_the_mean_grain_radius_from_a_fifth_of_the_run_or_fit_from) {
    std::vector<double> times;
    for (int i = 0; i <= 30; ++i) times.push_back(10.0 * i);
    coarsening_record record = run_record(times);
    growth_fit fit = record_growth_fit(record);
    ASSERT_TRUE(fit.valid);
    EXPECT_EQ(fit.fit_from, 60.0);  // 0 + (300 - 0) / 5
    // The frames at 60, 70 and so on to 300 make 25, so the one exactly at the start time is
    // included.
    EXPECT_EQ(fit.frames, 25u);
    EXPECT_NEAR(fit.exponent, 2.0, 1e-4);
    EXPECT_NEAR(fit.rate, 0.5, 1e-3);

    record.fit_from = 100;
    record.frames[20].sized_grains = 0;  // a frame without a radius does not count
    fit = record_growth_fit(record);
    EXPECT_EQ(fit.fit_from, 100.0);
    // From 100 to 300 there are 21 frames, less the one at t = 200 that was just emptied.
    EXPECT_EQ(fit.frames, 20u);
    EXPECT_NEAR(fit.exponent, 2.0, 1e-4);

    // From the start, the transient moves the exponent away from 2.
    record.fit_from = 0;
    fit = record_growth_fit(record);
    // All 31 frames except the emptied one. A fit_from of 0 is thus taken as a given start and
    // does not bring back the default of a fifth of the run.
    EXPECT_EQ(fit.frames, 30u);
    EXPECT_GT(std::fabs(fit.exponent - 2.0), 0.05);
}

TEST(growth_fit, csv_beside_the_plot) {
    coarsening_record record;
    growth_fit fit;
    fit.valid = true;
    fit.exponent = 1.75;
    fit.exponent_low = 1.5;
    fit.exponent_high = 2.25;
    fit.rate = 0.125;
    fit.intercept = 3;
    fit.r_squared = 0.996;
    fit.fit_from = 60;
    fit.frames = 25;
    // n_error is half the width of the interval: (2.25 - 1.5) / 2 = 0.375.
    EXPECT_EQ(fit_csv(record, fit),
              "n,n_low,n_high,n_error,k,r0_n,r_squared,fit_from,frames\n"
              "1.75,1.5,2.25,0.375,0.125,3,0.996,60,25\n");
    // NaN limits must come out as empty fields, and n_error, which is derived from them, is empty
    // too.
    fit.exponent_low = fit.exponent_high = std::numeric_limits<double>::quiet_NaN();
    record.units = {.dimensions = 3, .spacing = 2, .time_scale = 1, .given = true};
    EXPECT_EQ(fit_csv(record, fit),
              "# units: length = grid spacings x 2, time = frame-file time x 1\n"
              "n,n_low,n_high,n_error,k,r0_n,r_squared,fit_from,frames\n"
              "1.75,,,,0.125,3,0.996,60,25\n");
    // For a fit that is not valid, the seven fitted columns are empty while the start time and the
    // frame count are still written.
    EXPECT_EQ(fit_csv(coarsening_record{}, growth_fit{.frames = 2, .fit_from = 5}),
              "n,n_low,n_high,n_error,k,r0_n,r_squared,fit_from,frames\n,,,,,,,5,2\n");
    EXPECT_EQ(plot_side_path("out/c.png", ".fit.csv"), "out/c.fit.csv");
}

TEST(face_counts, csv_of_p_of_f_per_checkpoint) {
    coarsening_record record;
    // The position in the list is the number of neighbours and the value the number of grains that
    // have it, so 3 of 4 grains have three neighbours and the fraction is 0.75.
    record.checkpoint_faces.push_back(face_histogram{0, 4, {0, 1, 0, 3}});
    record.checkpoint_faces.push_back(face_histogram{60, 2, {0, 0, 2}});
    // Each checkpoint gets a row for every position in its own list, zero counts included, so the
    // second one stops at 2 neighbours.
    EXPECT_EQ(faces_csv(record),
              "checkpoint_time,grains,neighbours,count,fraction\n"
              "0,4,0,0,0\n0,4,1,1,0.25\n0,4,2,0,0\n0,4,3,3,0.75\n"
              "60,2,0,0,0\n60,2,1,0,0\n60,2,2,2,1\n");
}

}  // namespace
