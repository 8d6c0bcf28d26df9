// The fitted growth exponent and the histogram binning of the plot.
#include "output/coarsening_plot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

TEST(growth_fit, finds_the_exponent_of_synthetic_coarsening) {
    const struct {
        double n, r0, k;
    } cases[] = {{2.0, 3.0, 0.5}, {3.0, 2.0, 4.0}, {2.5, 5.0, 1.0}, {4.0, 1.5, 30.0}, {1.2, 4.0, 0.05}};
    for (const auto& c : cases) {
        std::vector<double> t;
        std::vector<double> r;
        for (int i = 0; i <= 30; ++i) {
            t.push_back(10.0 * i);
            // Solves r^n - r0^n = k t for r. The first case at t = 300 gives sqrt(9 + 150), about
            // 12.61.
            r.push_back(std::pow(std::pow(c.r0, c.n) + c.k * t.back(), 1.0 / c.n));
        }
        const growth_fit fit = fit_growth_exponent(t, r);
        ASSERT_TRUE(fit.valid) << "n " << c.n;
        EXPECT_NEAR(fit.exponent, c.n, 1e-3) << "n " << c.n;
        // Compared as a ratio because k runs from 0.05 to 30. The tolerance is wider than the
        // exponent's, since a small error in n is magnified through r^n.
        EXPECT_NEAR(fit.rate / c.k, 1.0, 1e-2) << "n " << c.n;
        EXPECT_GT(fit.r_squared, 0.999999);
    }
}

TEST(growth_fit, noise_moves_the_exponent_little) {
    std::vector<double> t;
    std::vector<double> r;
    for (int i = 0; i <= 40; ++i) {
        t.push_back(5.0 * i);
        // A repeatable wobble of at most 0.2 percent: the remainder less 5 runs from -5 to 5, so i
        // = 0 gives 0.998 and i = 1 gives 1.002.
        const double wobble = 1.0 + 0.002 * ((i * 7919) % 11 - 5) / 5.0;
        r.push_back(std::cbrt(8.0 + 2.0 * t.back()) * wobble);
    }
    const growth_fit fit = fit_growth_exponent(t, r);
    ASSERT_TRUE(fit.valid);
    EXPECT_NEAR(fit.exponent, 3.0, 0.3);
}

TEST(growth_fit, not_valid_without_enough_data) {
    EXPECT_FALSE(fit_growth_exponent({0, 1}, {1, 2}).valid);
    // Four samples, but only two distinct times.
    EXPECT_FALSE(fit_growth_exponent({0, 0, 1, 1}, {1, 1, 2, 2}).valid);
    EXPECT_FALSE(fit_growth_exponent({0, 1, 2}, {1, 0, 2}).valid);        // a radius that is not positive
    EXPECT_FALSE(fit_growth_exponent({0, 1, 2, 3}, {2, 2, 2, 2}).valid);  // no growth: no line to fit
}

TEST(histogram_bins, at_least_five_grains_a_bin_on_average) {
    const struct {
        std::uint32_t grains;
        int bins;
    } cases[] = {{0, 1},  {4, 1},   {10, 2},   {19, 2},   {20, 4},   {25, 5},     {39, 5},
                 {40, 8}, {50, 10}, {100, 20}, {199, 20}, {200, 40}, {100000, 40}};
    for (const auto& c : cases) {
        // The result is the largest divisor of RADIUS_BINS not above grains / 5, and at least 1:
        // 39 grains allow 7 bins, but 5 is the next divisor down.
        EXPECT_EQ(histogram_bins(c.grains), c.bins) << c.grains << " grains";
        // Each drawn bin must merge a whole number of stored bins.
        EXPECT_EQ(RADIUS_BINS % histogram_bins(c.grains), 0);
    }
}

TEST(histogram_csv, rows_per_checkpoint_and_drawn_bin) {
    coarsening_record record;
    radius_histogram h{};
    h.checkpoint_time = 60;
    h.grains = 10;  // two bins of 1.5
    h.counts[3] = 6;
    h.counts[25] = 3;  // one beyond the range is counted in grains only
    record.checkpoints.push_back(h);
    // Density is count / (grains * width): 6 / (10 * 1.5) = 0.4. The area sums to 0.9, the missing
    // tenth being the grain out of range.
    EXPECT_EQ(histogram_csv(record),
              "checkpoint_time,grains,bin_low,bin_high,count,density\n"
              "60,10,0,1.5,6,0.4\n"
              "60,10,1.5,3,3,0.2\n");
    EXPECT_EQ(histogram_csv_path("out/coarsening.png"), "out/coarsening.histogram.csv");
    // A dot in a directory name does not start an ending.
    EXPECT_EQ(histogram_csv_path("a.b/plot"), "a.b/plot.histogram.csv");
}

}  // namespace
