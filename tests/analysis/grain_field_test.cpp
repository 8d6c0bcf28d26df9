// The grain field and the per-grain table on hand-made grids, and against a
// plain reference on random frames.
#include "analysis/grain_field.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "analysis/grain_stats.h"
#include "support/pool_threads.h"
#include "support/store_fill.h"

namespace {

using test_support::entry;

// One grid point and what it holds; the order of the entries is the slot order, which decides ties
// between equal values.
struct placed {
    int i, j, k;
    std::vector<entry> entries;
};

// The radius is not listed, because expect_rows derives it from the volume.
struct expected_grain {
    std::int32_t id;
    std::uint32_t volume;
    double centroid[3];  // NaN: undefined
    std::uint32_t neighbours;
    std::uint32_t boundary_faces;
};

// The grains must be listed in ascending id, since expect_rows compares row n of the result with
// entry n here.
struct table_case {
    const char* name;
    grid_size grid;
    std::vector<placed> points;  // all others without entries
    std::vector<expected_grain> grains;
};

// NaN is unequal even to itself, so expected centroids are tested with std::isnan and not by
// comparing with this constant.
const double NONE = std::nan("");

// Clears the store first, so a case has to list only its occupied points.
void fill(frame_store& store, const std::vector<placed>& points) {
    test_support::clear_store(store);
    for (const placed& p : points) test_support::set_point(store, store.grid().point(p.i, p.j, p.k), p.entries);
}

// ASSERT_EQ returns from this helper alone: on a wrong row count the rows are not indexed, while
// the caller goes on with its next thread count or case.
void expect_rows(const table_case& c, const std::vector<grain_row>& rows) {
    ASSERT_EQ(rows.size(), c.grains.size()) << c.name;
    for (std::size_t n = 0; n < rows.size(); ++n) {
        const grain_row& got = rows[n];
        const expected_grain& want = c.grains[n];
        SCOPED_TRACE(std::string(c.name) + ", grain " + std::to_string(want.id));
        EXPECT_EQ(got.id, want.id);
        EXPECT_EQ(got.volume, want.volume);
        EXPECT_EQ(got.radius, sphere_radius(want.volume));
        for (int d = 0; d < 3; ++d) {
            // An undefined direction needs its own branch, because EXPECT_NEAR fails whenever a
            // NaN is involved, even when both sides are NaN.
            if (std::isnan(want.centroid[d])) {
                EXPECT_TRUE(std::isnan(got.centroid[d])) << "direction " << d << ": " << got.centroid[d];
            } else {
                EXPECT_NEAR(got.centroid[d], want.centroid[d], 1e-12) << "direction " << d;
            }
        }
        EXPECT_EQ(got.neighbours, want.neighbours);
        EXPECT_EQ(got.boundary_faces, want.boundary_faces);
    }
}

TEST(grain_table, hand_made_grids) {
    const grid_size g643{6, 4, 3};
    // Volumes and faces are counted by hand, and a face towards an empty point counts for nothing.
    // In the first case, i = 5 and i = 0 on a ring of 6 are the angles 300 and 0 degrees; their
    // mean of 330 degrees is position 5.5, where a plain average would give 2.5. In the third,
    // point (3,0,0) belongs to grain 4 by 0.9 against 0.1, so grains 3 and 4 share the single face
    // towards (2,0,0).
    const table_case cases[] = {
        {"a grain across the periodic boundary in i",
         g643,
         {{5, 1, 1, {{7, 1.0}}}, {0, 1, 1, {{7, 1.0}}}},
         {{7, 2, {5.5, 1, 1}, 0, 0}}},
        {"a grain across the boundary in all three directions",
         g643,
         {{5, 3, 2, {{7, 1.0}}}, {0, 3, 2, {{7, 1.0}}}, {5, 0, 2, {{7, 1.0}}}, {5, 3, 0, {{7, 1.0}}}},
         // Circular means of {5,0,5,5} on 6, {3,3,0,3} on 4, {2,2,2,0} on 3.
         {{7, 4,
           {std::fmod(std::atan2(-3 * std::sin(M_PI / 3), 3 * 0.5 + 1) / (2 * M_PI) * 6 + 6, 6),
            std::fmod(std::atan2(-3.0, 1.0) / (2 * M_PI) * 4 + 4, 4),
            std::fmod(std::atan2(-3 * std::sin(2 * M_PI / 3), 3 * -0.5 + 1) / (2 * M_PI) * 3 + 3, 3)},
           0, 0}}},
        {"two touching grains and one on its own",
         g643,
         {{2, 0, 0, {{3, 1.0}}}, {2, 0, 1, {{3, 1.0}}}, {3, 0, 0, {{4, 0.9}, {3, 0.1}}}, {4, 2, 1, {{9, 1.0}}}},
         {{3, 2, {2, 0, 0.5}, 1, 1}, {4, 1, {3, 0, 0}, 1, 1}, {9, 1, {4, 2, 1}, 0, 0}}},
        {"a grain enclosing another: faces on all six sides",
         grid_size{3, 3, 3},
         [] {
             // Grain 1 has 9, 8 and 9 points in planes 0, 1 and 2 of each direction. Three equal
             // planes would cancel on the ring, so the one point lacking at 1 moves the mean half
             // a ring away, to 1 + 1.5 = 2.5.
             std::vector<placed> all;
             for (int i = 0; i < 3; ++i)
                 for (int j = 0; j < 3; ++j)
                     for (int k = 0; k < 3; ++k)
                         all.push_back({i, j, k, {{i == 1 && j == 1 && k == 1 ? 2 : 1, 1.0}}});
             return all;
         }(),
         // Without its centre, grain 1's mean lies opposite it on each ring of three.
         {{1, 26, {2.5, 2.5, 2.5}, 1, 6}, {2, 1, {1, 1, 1}, 1, 6}}},
        {"ties: the lower slot wins",
         g643,
         {{0, 0, 0, {{5, 0.5}, {9, 0.5}}}, {1, 2, 0, {{9, 0.5}, {5, 0.5}}}, {3, 2, 2, {{5, 0.3}, {9, 0.7}}}},
         {{5, 1, {0, 0, 0}, 0, 0}, {9, 2, {2, 2, 2.5}, 0, 0}}},
        {"ids of any sign, -1 among them, in ascending order",
         g643,
         {{0, 0, 0, {{-1, 1.0}}}, {0, 0, 1, {{-7, 1.0}}}, {0, 0, 2, {{2147483647, 1.0}}}},
         {{-7, 1, {0, 0, 1}, 2, 2}, {-1, 1, {0, 0, 0}, 2, 2}, {2147483647, 1, {0, 0, 2}, 2, 2}}},
        {"a frame without entries", g643, {}, {}},
        {"one plane: the k direction has one point",
         grid_size{2, 2, 1},
         {{0, 0, 0, {{1, 1.0}}}, {1, 0, 0, {{2, 1.0}}}, {0, 1, 0, {{2, 1.0}}}},
         // On a ring of two, two points share two faces (one across the boundary).
         {{1, 1, {0, 0, 0}, 1, 4}, {2, 2, {NONE, NONE, 0}, 1, 4}}},
    };
    for (const table_case& c : cases) {
        frame_store store(c.grid);
        fill(store, c.points);
        // Both thread counts read the same filled store, each with a new field, so neither pass
        // can lean on buffers left by the other.
        for (int threads : {1, 3}) {
            test_support::pool_threads pool(threads);
            grain_field field;
            field.compute(store);
            expect_rows(c, field.grains());
        }
    }
}

// Positions 0 and 3 on a ring of 6 are opposite unit vectors, so their sum has no direction. In
// floating point a tiny remainder can survive, from which atan2 alone would still produce an
// angle. The other two directions are unaffected: both points have j = 1, and that mean is exact.
TEST(grain_table, centroid_of_two_points_half_a_ring_apart_is_undefined) {
    frame_store store(grid_size{6, 4, 3});
    fill(store, {{0, 1, 1, {{7, 1.0}}}, {3, 1, 1, {{7, 1.0}}}});
    grain_field field;
    field.compute(store);
    ASSERT_EQ(field.grains().size(), 1u);
    EXPECT_TRUE(std::isnan(field.grains()[0].centroid[0]));
    EXPECT_EQ(field.grains()[0].centroid[1], 1.0);
}

// An empty point also reports id -1, so the entry count is what tells it from a point of a real
// grain -1, such as (0,0,0) here with one entry.
TEST(grain_field, ids_and_entries_per_point) {
    frame_store store(grid_size{6, 4, 3});
    fill(store, {{0, 0, 0, {{-1, 1.0}}}, {0, 0, 1, {{4, 0.2}, {6, 0.2}, {8, 0.1}}}, {5, 3, 2, {{3, 0.1}, {2, 0.6}}}});
    // A negative stored count must read as an empty point; (2,2,2) has no line of its own below
    // and so expects the defaults, id -1 and 0 entries.
    test_support::set_raw_count(store, store.grid().point(2, 2, 2), -4);
    grain_field field;
    field.compute(store);
    ASSERT_EQ(field.points(), store.points());
    for (std::size_t p = 0; p < store.points(); ++p) {
        std::int32_t id = -1;
        std::uint8_t entries = 0;
        if (p == store.grid().point(0, 0, 0)) id = -1, entries = 1;
        // The values 0.2, 0.2 and 0.1 tie in the first two slots, so the lower slot's id 4 is
        // expected; all three entries are still counted.
        if (p == store.grid().point(0, 0, 1)) id = 4, entries = 3;
        if (p == store.grid().point(5, 3, 2)) id = 2, entries = 2;
        EXPECT_EQ(field.grain_ids()[p], id) << "point " << p;
        EXPECT_EQ(field.entries()[p], entries) << "point " << p;
    }
}

// The table from the definitions, point by point, with ordered maps.
std::vector<grain_row> reference_table(const frame_store& store) {
    const grid_size g = store.grid();
    // The grain at a point is the id of its largest value. Slots count from 1, and the strict >
    // keeps the lower slot on a tie. The 0 returned for an empty point is only a filler and could
    // equally be a real id, so callers must look at `has` first.
    auto grain_at = [&](int i, int j, int k, bool& has) {
        const std::size_t p = g.point(i, j, k);
        const int count = store.count(p);
        has = count > 0;
        if (!has) return 0;
        int best = 1;
        for (int s = 2; s <= count; ++s)
            if (store.value(p, s) > store.value(p, best)) best = s;
        return store.id(p, best);
    };
    // c and s add up the cosines and sines of the positions in each direction. The zero
    // initialisers matter, because grains[id] creates the sums when a grain's first point is met.
    struct sums {
        std::uint32_t volume = 0, faces = 0;
        std::set<std::int32_t> neighbours;
        double c[3] = {}, s[3] = {};
    };
    // An ordered map, so that the rows come out in ascending id, the order in which they are
    // compared with the computed table.
    std::map<std::int32_t, sums> grains;
    const int n[3] = {g.nx, g.ny, g.nz};
    for (int i = 0; i < g.nx; ++i)
        for (int j = 0; j < g.ny; ++j)
            for (int k = 0; k < g.nz; ++k) {
                bool has;
                const int id = grain_at(i, j, k, has);
                if (!has) continue;
                sums& s = grains[id];
                ++s.volume;
                const int x[3] = {i, j, k};
                for (int d = 0; d < 3; ++d) {
                    // Each position becomes a unit vector at angle 2 pi x / n, so points on both
                    // sides of the periodic boundary average to a place between them.
                    s.c[d] += std::cos(2 * M_PI * x[d] / n[d]);
                    s.s[d] += std::sin(2 * M_PI * x[d] / n[d]);
                }
                for (int d = 0; d < 3; ++d)
                    for (int step : {-1, 1}) {
                        int y[3] = {i, j, k};
                        // Adding n keeps the left side of % from going negative: from 0, step -1
                        // on a ring of 6 gives (0 - 1 + 6) % 6 = 5. With n = 1 both steps return
                        // to the point itself and count nothing; with n = 2 both reach the same
                        // point, giving two faces but one neighbour.
                        y[d] = (y[d] + step + n[d]) % n[d];
                        bool other_has;
                        const int other = grain_at(y[0], y[1], y[2], other_has);
                        if (!other_has || other == id) continue;
                        // Every point looks in all six directions, so a face between two grains is
                        // counted once for each of them.
                        ++s.faces;
                        s.neighbours.insert(other);
                    }
            }
    std::vector<grain_row> rows;
    for (const auto& [id, s] : grains) {
        grain_row row{id,     s.volume, sphere_radius(s.volume), {}, static_cast<std::uint32_t>(s.neighbours.size()),
                      s.faces};
        for (int d = 0; d < 3; ++d) {
            // atan2 returns angles from -pi to pi; the negative half is moved up by a full turn. A
            // mean at 330 degrees arrives as -30, becomes 330 again, and gives 330 / 360 * 6 =
            // 5.5.
            double a = std::atan2(s.s[d], s.c[d]);
            if (a < 0) a += 2 * M_PI;
            // The summed vector is at most `volume` long, one unit for each point, so the limit
            // below which the direction counts as undefined grows with the grain.
            row.centroid[d] = std::hypot(s.s[d], s.c[d]) < 1e-9 * s.volume ? NONE : a / (2 * M_PI) * n[d];
        }
        rows.push_back(row);
    }
    return rows;
}

// Random Voronoi-like grains with boundary points of several entries and
// some empty points, on grids of different shapes.
void random_frame(frame_store& store, int grains, unsigned seed) {
    // A fixed seed gives the same frame on every run with the same standard library, so a failure
    // can be repeated. `grains` must be at least 1, as ids[best] is read even when no centre was
    // compared.
    std::mt19937 rng(seed);
    const grid_size g = store.grid();
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<std::array<double, 3>> centres(static_cast<std::size_t>(grains));
    for (auto& c : centres) c = {unit(rng) * g.nx, unit(rng) * g.ny, unit(rng) * g.nz};
    // The range takes in negative ids, -1 among them. Ids are not checked for repeats: two centres
    // that draw the same one simply form a single grain, for the reference as well.
    std::uniform_int_distribution<std::int32_t> any_id(-3, 1000000);
    std::vector<std::int32_t> ids(static_cast<std::size_t>(grains));
    for (auto& id : ids) id = any_id(rng);
    for (int i = 0; i < g.nx; ++i)
        for (int j = 0; j < g.ny; ++j)
            for (int k = 0; k < g.nz; ++k) {
                const std::size_t p = g.point(i, j, k);
                if (unit(rng) < 0.03) {
                    // The store is not cleared beforehand, so empty points have to be set
                    // explicitly, or entries from an earlier fill would remain.
                    test_support::set_point(store, p, {});
                    continue;
                }
                // The two nearest centres (periodic distance).
                int best = 0, second = 0;
                double best_d = 1e300, second_d = 1e300;
                for (int c = 0; c < grains; ++c) {
                    double d2 = 0;
                    const double x[3] = {double(i), double(j), double(k)};
                    const int n[3] = {g.nx, g.ny, g.nz};
                    for (int d = 0; d < 3; ++d) {
                        double delta = std::fabs(x[d] - centres[c][d]);
                        // The shorter way round the ring: on 6 points, 0 and 5.5 are 5.5 apart
                        // directly but 0.5 across the boundary.
                        delta = std::min(delta, n[d] - delta);
                        d2 += delta * delta;
                    }
                    if (d2 < best_d) {
                        // The old best must move to second before it is overwritten, or the
                        // runner-up would be lost.
                        second = best, second_d = best_d;
                        best = c, best_d = d2;
                    } else if (d2 < second_d) {
                        second = c, second_d = d2;
                    }
                }
                // These are squared distances, so the width of the boundary layer varies with the
                // distance from the centres.
                if (second_d - best_d < 1.5 && best != second) {
                    // A boundary point: both grains, values that may tie.
                    const double v = unit(rng) < 0.2 ? 0.5 : 0.5 + 0.3 * unit(rng);
                    // The nearer grain goes into the second slot on purpose. With v above 0.5 it
                    // wins from there, which catches code that reads only the first slot; at v =
                    // 0.5 the farther grain wins the tie through its lower slot.
                    test_support::set_point(store, p, {{ids[second], 1.0 - v}, {ids[best], v}});
                } else {
                    test_support::set_point(store, p, {{ids[best], 1.0}});
                }
            }
}

TEST(grain_table, matches_the_reference_and_the_thread_count_changes_nothing) {
    const struct {
        grid_size grid;
        // The last case scatters 400 centres over 60 points, so many centres own no point and must
        // not show up as rows.
        int grains;
    } cases[] = {{{16, 12, 10}, 20}, {{7, 5, 9}, 60}, {{24, 24, 24}, 40}, {{5, 3, 4}, 400}};
    unsigned seed = 1;
    for (const auto& c : cases) {
        frame_store store(c.grid);
        random_frame(store, c.grains, seed++);
        const std::vector<grain_row> want = reference_table(store);
        std::vector<grain_row> single;
        // The count 1 must come first, since its result is the one the later counts are compared
        // with.
        for (int threads : {1, 2, 5}) {
            test_support::pool_threads pool(threads);
            grain_field field;
            field.compute(store);
            field.compute(store);  // buffers reused: the same result again
            const std::vector<grain_row>& got = field.grains();
            ASSERT_EQ(got.size(), want.size());
            for (std::size_t n = 0; n < got.size(); ++n) {
                EXPECT_EQ(got[n].id, want[n].id);
                EXPECT_EQ(got[n].volume, want[n].volume);
                EXPECT_EQ(got[n].neighbours, want[n].neighbours) << "grain " << got[n].id;
                EXPECT_EQ(got[n].boundary_faces, want[n].boundary_faces) << "grain " << got[n].id;
                for (int d = 0; d < 3; ++d) {
                    if (std::isnan(want[n].centroid[d])) {
                        EXPECT_TRUE(std::isnan(got[n].centroid[d]));
                    } else {
                        // The same angle: positions near 0 and near n are one point.
                        const int extent = d == 0 ? c.grid.nx : d == 1 ? c.grid.ny : c.grid.nz;
                        double diff = std::fabs(got[n].centroid[d] - want[n].centroid[d]);
                        // Without the wrap, 0 against 23.9999999999 on a ring of 24 would look
                        // like almost a full ring of error.
                        diff = std::min(diff, extent - diff);
                        EXPECT_LT(diff, 1e-9) << "grain " << got[n].id << " direction " << d;
                        EXPECT_GE(got[n].centroid[d], 0.0);
                        EXPECT_LT(got[n].centroid[d], extent);
                    }
                }
            }
            if (threads == 1) {
                single = got;
            } else {
                ASSERT_EQ(got.size(), single.size());
                // Equality here is exact, unlike the tolerance against the reference: the sums may
                // not depend on how the work is split among threads. Two NaNs are accepted as a
                // pair because == would reject them.
                for (std::size_t n = 0; n < got.size(); ++n)
                    for (int d = 0; d < 3; ++d)
                        EXPECT_TRUE((std::isnan(got[n].centroid[d]) && std::isnan(single[n].centroid[d])) ||
                                    got[n].centroid[d] == single[n].centroid[d]);
            }
        }
    }
}

TEST(grain_table, size_statistics_histogram_and_rates_keep_grains_of_the_minimum_volume) {
    // Centroid and boundary faces are zero fillers; the expectations below rest on volume, radius
    // and neighbours.
    auto row = [](std::int32_t id, std::uint32_t volume, std::uint32_t neighbours) {
        return grain_row{id, volume, sphere_radius(volume), {0, 0, 0}, neighbours, 0};
    };
    const std::vector<grain_row> first = {row(1, 1, 2), row(2, 8, 3), row(5, 27, 3), row(9, 64, 5)};
    const std::vector<grain_row> second = {row(2, 10, 1), row(5, 21, 3), row(7, 4, 0), row(9, 64, 4)};

    frame_grain_stats stats;
    // The minimum is inclusive: volume 8 stays and volume 1 goes, leaving three grains with 3 + 3
    // + 5 = 11 neighbours. The deviation expected below divides by the count 3, not by 2.
    add_size_stats(first, 8, stats);
    const double r[3] = {sphere_radius(8), sphere_radius(27), sphere_radius(64)};
    const double mean = (r[0] + r[1] + r[2]) / 3;
    EXPECT_EQ(stats.sized_grains, 3u);
    EXPECT_DOUBLE_EQ(stats.mean_grain_radius, mean);
    EXPECT_DOUBLE_EQ(
        stats.radius_std,
        std::sqrt(((r[0] - mean) * (r[0] - mean) + (r[1] - mean) * (r[1] - mean) + (r[2] - mean) * (r[2] - mean)) / 3));
    EXPECT_DOUBLE_EQ(stats.mean_neighbours, 11.0 / 3);
    // The same stats object still holds the three grains from before, so this also shows that a
    // call with nothing to keep resets the count.
    add_size_stats(first, 100, stats);
    EXPECT_EQ(stats.sized_grains, 0u);

    const radius_histogram h = make_radius_histogram(60.0, first, 8);
    EXPECT_EQ(h.grains, 3u);
    std::uint32_t counted = 0;
    // The bins must add up to the number of grains, so none is dropped or counted twice.
    for (int b = 0; b < RADIUS_BINS; ++b) counted += h.counts[b];
    EXPECT_EQ(counted, 3u);
    // A bin is chosen by radius over mean radius, scaled by bins per unit of ratio and cut to an
    // integer; the largest grain is expected alone in its bin.
    EXPECT_EQ(h.counts[static_cast<int>(r[2] / mean * RADIUS_BINS / RADIUS_RATIO_MAX)], 1u);

    std::vector<neighbour_rate> rates;
    add_volume_rates(first, 10.0, second, 12.0, 2, rates);
    // Grain 1 is too small; 2 (3 neighbours, +2), 5 (3, -6), 9 (5, 0) go on.
    ASSERT_EQ(rates.size(), 6u);
    // Samples go by the neighbour count in the earlier frame: grain 2 counts under 3 although it
    // has 1 afterwards. Grain 7 exists only in the later frame and adds nothing. Six slots result
    // because the highest count met is 5.
    EXPECT_EQ(rates[3].samples, 2u);
    // The slot holds the sum of the rates, not their mean: volumes 8 to 10 and 27 to 21 over a
    // time of 2 give 1 - 3 = -2.
    EXPECT_DOUBLE_EQ(rates[3].rate_sum, (2.0 - 6.0) / 2.0);
    EXPECT_EQ(rates[5].samples, 1u);
    EXPECT_EQ(rates[5].rate_sum, 0.0);
    for (int n : {0, 1, 2, 4}) EXPECT_EQ(rates[n].samples, 0u);
    // Rates add up across calls, so the unchanged 2 samples show that a zero time step, which
    // would divide by zero, is skipped.
    add_volume_rates(first, 12.0, second, 12.0, 1, rates);  // no time between them: nothing
    EXPECT_EQ(rates[3].samples, 2u);
}

}  // namespace
