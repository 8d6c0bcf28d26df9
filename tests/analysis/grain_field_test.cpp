// The grain field and the per-grain table on hand-made grids, and against a
// plain reference on random frames.
#include "analysis/grain_field.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "analysis/grain_stats.h"
#include "analysis/slab_splits.h"
#include "support/pool_threads.h"
#include "support/store_fill.h"

namespace {

using test_support::entry;

// One point of a hand-made grid and its entries, listed in slot order. The order counts: with {9,
// 0.5} listed before {5, 0.5} the point belongs to grain 9, and the other way round to grain 5.
struct placed {
    int i, j, k;
    std::vector<entry> entries;
};

// The expected row of one grain, without its radius: expect_rows derives that from the volume and
// the shape of the grid.
struct expected_grain {
    std::int32_t id;
    std::uint32_t volume;
    double centroid[3];  // NaN: undefined
    std::uint32_t neighbours;
    // Faces towards points of other grains. A face between two grains counts in the rows of both;
    // faces towards points without entries count in neither.
    std::uint32_t boundary_faces;
};

struct table_case {
    const char* name;
    grid_size grid;
    std::vector<placed> points;  // all others without entries
    // In ascending signed order of id, since expect_rows pairs these with the computed rows by
    // position.
    std::vector<expected_grain> grains;
};

// NaN compares unequal to everything, itself included, so tests that expect NONE have to ask
// std::isnan instead of comparing values.
const double NONE = std::nan("");

// Clearing the store first is what leaves the points not listed without entries, also when the
// store held another frame before.
void fill(frame_store& store, const std::vector<placed>& points) {
    test_support::clear_store(store);
    for (const placed& p : points) test_support::set_point(store, store.grid().point(p.i, p.j, p.k), p.entries);
}

// Compares the rows by position. The size check comes first because the loop indexes both vectors;
// when it fails it returns from this function only, so the caller goes on with its next case.
void expect_rows(const table_case& c, const std::vector<grain_row>& rows) {
    ASSERT_EQ(rows.size(), c.grains.size()) << c.name;
    for (std::size_t n = 0; n < rows.size(); ++n) {
        const grain_row& got = rows[n];
        const expected_grain& want = c.grains[n];
        SCOPED_TRACE(std::string(c.name) + ", grain " + std::to_string(want.id));
        EXPECT_EQ(got.id, want.id);
        EXPECT_EQ(got.volume, want.volume);
        // A plane's grains are circles of their area, other grids' spheres.
        const bool plane = (c.grid.nx == 1) + (c.grid.ny == 1) + (c.grid.nz == 1) == 1;
        // A plane has exactly one axis of a single point. On the 2 x 2 x 1 grid the sum is 1, so a
        // grain of 2 points needs the radius sqrt(2 / pi), about 0.80. A grid with two such axes
        // counts as a solid.
        if (plane) {
            EXPECT_DOUBLE_EQ(got.radius, std::sqrt(want.volume / M_PI));
        } else {
            // Exact equality is possible here because the expected value comes from sphere_radius
            // itself, while the circle's formula above is worked out anew and gets a few units of
            // rounding.
            EXPECT_EQ(got.radius, sphere_radius(want.volume));
        }
        for (int d = 0; d < 3; ++d) {
            // EXPECT_NEAR fails when either side is NaN, so an undefined centroid needs its own
            // check.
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

// Centroids are means on a ring: a coordinate becomes an angle, and the mean angle is turned back
// into a position. Points at i = 5 and i = 0 on a ring of 6 lie at 300 and 0 degrees; their mean
// of 330 degrees is 5.5, where the plain average would give 2.5 on the far side of the grid.
TEST(grain_table, hand_made_grids) {
    // Three different extents, so that a wrap taken with the extent of the wrong axis shows in the
    // results.
    const grid_size g643{6, 4, 3};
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
             // Called on the spot to list all 27 points: grain 2 at the centre, grain 1 on the
             // other 26. In each direction grain 1 has 9, 8 and 9 points at coordinates 0, 1 and
             // 2. Eight of each cancel on the ring, and what is left at 0 and 2 averages to 2.5.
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
        // The same rows are expected with one thread and with three, so work divided among threads
        // must not change a volume, a face count or a neighbour count.
        for (int threads : {1, 3}) {
            test_support::pool_threads pool(threads);
            grain_field field;
            field.compute(store);
            expect_rows(c, field.grains());
        }
    }
}

// Positions 0 and 3 on a ring of 6 are opposite: their cosines are 1 and -1 and their sines about
// 0, so there is no mean direction. In floating point the sine sum is a tiny nonzero number that
// atan2 would still turn into an angle, so the field has to recognise the short sum and give NaN.
// The other directions stay defined, as j = 1 shows.
TEST(grain_table, centroid_of_two_points_half_a_ring_apart_is_undefined) {
    frame_store store(grid_size{6, 4, 3});
    fill(store, {{0, 1, 1, {{7, 1.0}}}, {3, 1, 1, {{7, 1.0}}}});
    grain_field field;
    field.compute(store);
    ASSERT_EQ(field.grains().size(), 1u);
    EXPECT_TRUE(std::isnan(field.grains()[0].centroid[0]));
    EXPECT_EQ(field.grains()[0].centroid[1], 1.0);
}

// Both -1 and a point without entries show as id -1, because -1 is a valid grain id too. Only the
// entry count tells them apart: 1 at (0, 0, 0), 0 at an empty point.
TEST(grain_field, ids_and_entries_per_point) {
    frame_store store(grid_size{6, 4, 3});
    fill(store, {{0, 0, 0, {{-1, 1.0}}}, {0, 0, 1, {{4, 0.2}, {6, 0.2}, {8, 0.1}}}, {5, 3, 2, {{3, 0.1}, {2, 0.6}}}});
    // A negative count has to read as no entries. The loop below makes no exception for this
    // point, so it expects id -1 and 0 entries there.
    test_support::set_raw_count(store, store.grid().point(2, 2, 2), -4);
    grain_field field;
    field.compute(store);
    // Checked before the loop, which reads the field's arrays up to the store's number of points.
    ASSERT_EQ(field.points(), store.points());
    for (std::size_t p = 0; p < store.points(); ++p) {
        std::int32_t id = -1;
        std::uint8_t entries = 0;
        if (p == store.grid().point(0, 0, 0)) id = -1, entries = 1;
        // Slots 1 and 2 tie at 0.2, so the id of the lower slot, 4, is expected; all three entries
        // count.
        if (p == store.grid().point(0, 0, 1)) id = 4, entries = 3;
        // The largest value, 0.6, sits in the second slot, so the id is 2 and not that of the
        // first entry.
        if (p == store.grid().point(5, 3, 2)) id = 2, entries = 2;
        EXPECT_EQ(field.grain_ids()[p], id) << "point " << p;
        EXPECT_EQ(field.entries()[p], entries) << "point " << p;
    }
}

// The grain of point (i, j, k) by the definition: the id of the largest
// entry, the lower slot on a tie; `has` false for a point without entries.
int reference_grain(const frame_store& store, int i, int j, int k, bool& has) {
    const std::size_t p = store.grid().point(i, j, k);
    const int count = store.count(p);
    // Greater than zero rather than nonzero, so that a negative raw count also means a point
    // without entries.
    has = count > 0;
    // The 0 is only a filler and could be a grain's id as well, so callers have to look at `has`
    // before they use the result.
    if (!has) return 0;
    int best = 1;
    // Slots run from 1 to count. The strict comparison keeps the earlier slot on equal values: {5,
    // 0.5}, {9, 0.5} stays at slot 1 and gives grain 5.
    for (int s = 2; s <= count; ++s)
        if (store.value(p, s) > store.value(p, best)) best = s;
    return store.id(p, best);
}

// The table from the definitions, point by point, with ordered maps.
std::vector<grain_row> reference_table(const frame_store& store) {
    const grid_size g = store.grid();
    auto grain_at = [&](int i, int j, int k, bool& has) { return reference_grain(store, i, j, k, has); };
    // What is gathered for one grain. The set holds a neighbour once however many faces are shared
    // with it; `c` and `s` are the sums of cosines and sines per direction from which the centroid
    // is taken.
    struct sums {
        std::uint32_t volume = 0, faces = 0;
        std::set<std::int32_t> neighbours;
        double c[3] = {}, s[3] = {};
    };
    // An ordered map, so the rows come out in ascending signed order of id, which is the order the
    // field's table is compared in.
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
                    // The coordinate as an angle on a ring of n[d] points. Summing cosines and
                    // sines instead of coordinates lets a grain lie across the periodic boundary
                    // without its mean jumping to the middle of the grid.
                    s.c[d] += std::cos(2 * M_PI * x[d] / n[d]);
                    s.s[d] += std::sin(2 * M_PI * x[d] / n[d]);
                }
                // Looks both ways along each axis. A face between two grains is thus met from both
                // sides and counts once for each of them, as the table wants it.
                for (int d = 0; d < 3; ++d)
                    for (int step : {-1, 1}) {
                        int y[3] = {i, j, k};
                        // n[d] is added before the remainder because % of a negative number is not
                        // positive in C++: from 0 a step of -1 on 6 points gives (0 - 1 + 6) % 6 =
                        // 5. On a ring of two both steps reach the same point, so the pair shares
                        // two faces; on a ring of one the step ends at the point itself and adds
                        // none.
                        y[d] = (y[d] + step + n[d]) % n[d];
                        bool other_has;
                        const int other = grain_at(y[0], y[1], y[2], other_has);
                        // An empty neighbour makes no face. `other_has` has to be tested as well
                        // as the id, since the filler id 0 would otherwise pass for a grain.
                        if (!other_has || other == id) continue;
                        ++s.faces;
                        s.neighbours.insert(other);
                    }
            }
    std::vector<grain_row> rows;
    for (const auto& [id, s] : grains) {
        // The radius is a sphere's whatever the grid. The test that uses this table compares the
        // other columns and leaves the radius out.
        grain_row row{id,     s.volume, sphere_radius(s.volume), {}, static_cast<std::uint32_t>(s.neighbours.size()),
                      s.faces};
        for (int d = 0; d < 3; ++d) {
            double a = std::atan2(s.s[d], s.c[d]);
            // atan2 gives angles from -pi to pi; moving the negative ones up by a full turn puts
            // the centroid in the range from 0 to n[d]. On a ring of 6, -30 degrees becomes 330
            // and the position 5.5.
            if (a < 0) a += 2 * M_PI;
            // The length of the summed vector says how well the mean is defined: it equals the
            // volume when all the points share one coordinate and is near zero when they cancel.
            // The limit grows with the volume because the rounding in the sums does too.
            row.centroid[d] = std::hypot(s.s[d], s.c[d]) < 1e-9 * s.volume ? NONE : a / (2 * M_PI) * n[d];
        }
        rows.push_back(row);
    }
    return rows;
}

// Random Voronoi-like grains with boundary points of several entries and
// some empty points, on grids of different shapes.
void random_frame(frame_store& store, int grains, unsigned seed) {
    // One generator supplies the centres, the ids and the draws at the points in a fixed order, so
    // a seed and a grid always give the same frame with the same library. An added or moved draw
    // changes every frame after it.
    std::mt19937 rng(seed);
    const grid_size g = store.grid();
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<std::array<double, 3>> centres(static_cast<std::size_t>(grains));
    for (auto& c : centres) c = {unit(rng) * g.nx, unit(rng) * g.ny, unit(rng) * g.nz};
    // Negative ids are in the range, -1 among them, so that it cannot pass unnoticed as a mark for
    // empty points. Nothing keeps two centres from drawing the same id; they then form one grain.
    std::uniform_int_distribution<std::int32_t> any_id(-3, 1000000);
    std::vector<std::int32_t> ids(static_cast<std::size_t>(grains));
    for (auto& id : ids) id = any_id(rng);
    for (int i = 0; i < g.nx; ++i)
        for (int j = 0; j < g.ny; ++j)
            for (int k = 0; k < g.nz; ++k) {
                const std::size_t p = g.point(i, j, k);
                // About three points in a hundred stay without entries, which puts gaps into
                // grains and into the boundaries between them.
                if (unit(rng) < 0.03) {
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
                        // The shorter way round the ring: on 16 points, coordinate 0 and a centre
                        // at 15.5 differ by 15.5 one way and by 0.5 the other.
                        delta = std::min(delta, n[d] - delta);
                        d2 += delta * delta;
                    }
                    if (d2 < best_d) {
                        // The old nearest centre has to move to second place before the new one
                        // overwrites it.
                        second = best, second_d = best_d;
                        best = c, best_d = d2;
                    } else if (d2 < second_d) {
                        second = c, second_d = d2;
                    }
                }
                // These are squared distances, so the band of boundary points is not of constant
                // width. With a single centre `second` stays 0 like `best`, and the second test
                // keeps such points from getting the same grain twice.
                if (second_d - best_d < 1.5 && best != second) {
                    // A boundary point: both grains, values that may tie.
                    const double v = unit(rng) < 0.2 ? 0.5 : 0.5 + 0.3 * unit(rng);
                    // The farther grain goes into slot 1. With v above 0.5 the nearer grain in
                    // slot 2 wins by value; with v = 0.5 both hold 0.5 and the tie gives the point
                    // to the farther one. A search that simply took the first slot or the last
                    // would fail on one of the two.
                    test_support::set_point(store, p, {{ids[second], 1.0 - v}, {ids[best], v}});
                } else {
                    test_support::set_point(store, p, {{ids[best], 1.0}});
                }
            }
}

// The counts must equal the reference exactly and the centroids to within 1e-9, while between
// thread counts the centroids must be equal to the last digit. The 5 x 3 x 4 grid has 400 centres
// for 60 points, so many centres get no point and the grains that remain are tiny.
TEST(grain_table, matches_the_reference_and_the_thread_count_changes_nothing) {
    const struct {
        grid_size grid;
        int grains;
    } cases[] = {{{16, 12, 10}, 20}, {{7, 5, 9}, 60}, {{24, 24, 24}, 40}, {{5, 3, 4}, 400}};
    unsigned seed = 1;
    for (const auto& c : cases) {
        frame_store store(c.grid);
        random_frame(store, c.grains, seed++);
        const std::vector<grain_row> want = reference_table(store);
        // Filled in the round with one thread and compared against in the later rounds, so 1 has
        // to stay first in the list of thread counts.
        std::vector<grain_row> single;
        for (int threads : {1, 2, 5}) {
            test_support::pool_threads pool(threads);
            grain_field field;
            field.compute(store);
            field.compute(store);  // buffers reused: the same result again
            const std::vector<grain_row>& got = field.grains();
            // An assertion rather than an expectation, since the loop below indexes both tables.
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
                        // Distance on the ring: with an extent of 16, centroids of 0 and
                        // 15.9999999999 are a rounding error apart, not 16.
                        diff = std::min(diff, extent - diff);
                        EXPECT_LT(diff, 1e-9) << "grain " << got[n].id << " direction " << d;
                        EXPECT_GE(got[n].centroid[d], 0.0);
                        // The range is half open. A mean angle that rounds to a full turn has to
                        // come out as 0 and not as the extent, which would be the same point under
                        // a second name.
                        EXPECT_LT(got[n].centroid[d], extent);
                    }
                }
            }
            if (threads == 1) {
                single = got;
            } else {
                ASSERT_EQ(got.size(), single.size());
                // No tolerance between thread counts: both centroids are NaN or both are the same
                // number. Sums of cosines depend on the order of addition, so the field may not
                // let that order follow the number of threads.
                for (std::size_t n = 0; n < got.size(); ++n)
                    for (int d = 0; d < 3; ++d)
                        EXPECT_TRUE((std::isnan(got[n].centroid[d]) && std::isnan(single[n].centroid[d])) ||
                                    got[n].centroid[d] == single[n].centroid[d]);
            }
        }
    }
}

// The minimum volume is inclusive: with a minimum of 8, grain 2 of volume 8 stays and grain 1 of
// volume 1 goes. Grains 2, 5 and 9 then make up the statistics and the histogram.
TEST(grain_table, size_statistics_histogram_and_rates_keep_grains_of_the_minimum_volume) {
    auto row = [](std::int32_t id, std::uint32_t volume, std::uint32_t neighbours) {
        return grain_row{id, volume, sphere_radius(volume), {0, 0, 0}, neighbours, 0};
    };
    const std::vector<grain_row> first = {row(1, 1, 2), row(2, 8, 3), row(5, 27, 3), row(9, 64, 5)};
    const std::vector<grain_row> second = {row(2, 10, 1), row(5, 21, 3), row(7, 4, 0), row(9, 64, 4)};

    frame_grain_stats stats;
    add_size_stats(first, 8, stats);
    // Volumes 8, 27 and 64 are cubes, so these radii stand as 2 : 3 : 4 and the largest is 4/3 of
    // the mean.
    const double r[3] = {sphere_radius(8), sphere_radius(27), sphere_radius(64)};
    const double mean = (r[0] + r[1] + r[2]) / 3;
    EXPECT_EQ(stats.sized_grains, 3u);
    EXPECT_DOUBLE_EQ(stats.mean_grain_radius, mean);
    // The spread divides by the number of grains, 3, and not by one less.
    EXPECT_DOUBLE_EQ(
        stats.radius_std,
        std::sqrt(((r[0] - mean) * (r[0] - mean) + (r[1] - mean) * (r[1] - mean) + (r[2] - mean) * (r[2] - mean)) / 3));
    // Neighbours are averaged over the kept grains too: (3 + 3 + 5) / 3. Grain 1's two neighbours
    // do not enter.
    EXPECT_DOUBLE_EQ(stats.mean_neighbours, 11.0 / 3);
    // The same `stats` is handed in again with a minimum above every volume, so the count of 3
    // left from the first call has to be replaced by 0.
    add_size_stats(first, 100, stats);
    EXPECT_EQ(stats.sized_grains, 0u);

    const radius_histogram h = make_radius_histogram(60.0, first, 8);
    EXPECT_EQ(h.grains, 3u);
    std::uint32_t counted = 0;
    for (int b = 0; b < RADIUS_BINS; ++b) counted += h.counts[b];
    // The bins together hold the three kept grains, so none is lost at the edges of the histogram
    // and none counted twice.
    EXPECT_EQ(counted, 3u);
    // Bins are in units of the mean radius: the ratio 4/3 is scaled by the number of bins over the
    // largest ratio and cut down to a bin index. This grain is alone in its bin.
    EXPECT_EQ(h.counts[static_cast<int>(r[2] / mean * RADIUS_BINS / RADIUS_RATIO_MAX)], 1u);

    std::vector<neighbour_rate> rates;
    // Grains are matched by id and filed under their neighbour count in the first frame: grain 2
    // falls from 3 neighbours to 1 but counts under 3. Grain 7 appears only in the second frame
    // and has no rate. The vector reaches the highest count met, 5, hence its 6 elements.
    add_volume_rates(first, 10.0, second, 12.0, 2, rates);
    // Grain 1 is too small; 2 (3 neighbours, +2), 5 (3, -6), 9 (5, 0) go on.
    ASSERT_EQ(rates.size(), 6u);
    EXPECT_EQ(rates[3].samples, 2u);
    // Grain 2 grows from 8 to 10 and grain 5 shrinks from 27 to 21 over 2 time units: the rates 1
    // and -3 add up to -2.
    EXPECT_DOUBLE_EQ(rates[3].rate_sum, (2.0 - 6.0) / 2.0);
    EXPECT_EQ(rates[5].samples, 1u);
    // Grain 9 keeps its volume of 64. A rate of zero is still a sample, otherwise a mean rate
    // would leave out the grains that stand still.
    EXPECT_EQ(rates[5].rate_sum, 0.0);
    for (int n : {0, 1, 2, 4}) EXPECT_EQ(rates[n].samples, 0u);
    add_volume_rates(first, 12.0, second, 12.0, 1, rates);  // no time between them: nothing
    // Equal times would mean a division by zero, so the call adds no samples; it also leaves in
    // place those gathered before, as rates build up over calls.
    EXPECT_EQ(rates[3].samples, 2u);
}


// The planar rules on a hand-made plane: a 2 x 2 square of grain 5 in a
// 4 x 4 sea of grain 8, the single axis placed in each direction in turn.
TEST(grain_plane, square_in_a_sea_on_every_orientation) {
    // Which axis is the single one must not matter, so the same picture and the same expected
    // numbers serve for all three.
    for (int single = 0; single < 3; ++single) {
        grid_size grid{4, 4, 4};
        (single == 0 ? grid.nx : single == 1 ? grid.ny : grid.nz) = 1;
        frame_store store(grid);
        test_support::clear_store(store);
        for (int a = 0; a < 4; ++a)
            for (int b = 0; b < 4; ++b) {
                int x[3];
                // Pointers to the two coordinates that vary, in axis order. With the single axis
                // at 1 they point to x[0] and x[2], so `a` and `b` run over i and k while x[1]
                // stays 0.
                int* plane[2];
                for (int d = 0, n = 0; d < 3; ++d)
                    if (d == single)
                        x[d] = 0;
                    else
                        plane[n++] = &x[d];
                *plane[0] = a;
                *plane[1] = b;
                const bool inside = a < 2 && b < 2;
                test_support::set_point(store, grid.point(x[0], x[1], x[2]), {{inside ? 5 : 8, 1.0}});
            }
        grain_field field;
        field.compute(store);
        SCOPED_TRACE("single axis " + std::to_string(single));
        EXPECT_EQ(grid_dimensions(grid), 2);
        // Grain 5 comes before grain 8 in the table, which is what lets the two references below
        // go by position.
        ASSERT_EQ(field.grains().size(), 2u);
        const grain_row& square = field.grains()[0];
        const grain_row& sea = field.grains()[1];
        EXPECT_EQ(square.volume, 4u);
        EXPECT_EQ(sea.volume, 12u);
        // The radius of the circle of equal area.
        EXPECT_NEAR(square.radius, 2.0 / std::sqrt(M_PI), 1e-15);
        EXPECT_NEAR(sea.radius, std::sqrt(12.0 / M_PI), 1e-15);
        // The square's perimeter: 8 edges, each shared with the sea.
        EXPECT_EQ(square.boundary_faces, 8u);
        EXPECT_EQ(sea.boundary_faces, 8u);
        EXPECT_EQ(square.neighbours, 1u);
        std::vector<grain_boundary> boundaries;
        field.boundaries(boundaries);
        ASSERT_EQ(boundaries.size(), 1u);
        EXPECT_EQ(boundaries[0].low, 5);
        EXPECT_EQ(boundaries[0].high, 8);
        // A boundary counts each shared edge once, so its 8 is the same 8 edges that appear in
        // both grains' rows and not their sum.
        EXPECT_EQ(boundaries[0].faces, 8u);
    }
}

// A line of points and a single point have two or three axes of length one and are treated as
// solids, so their radii are spheres'. Only a grid with exactly one such axis gets circles.
TEST(grain_plane, only_one_single_axis_makes_a_plane) {
    const struct {
        grid_size grid;
        int dimensions;
    } cases[] = {{{64, 64, 64}, 3}, {{64, 64, 1}, 2}, {{1, 7, 3}, 2}, {{5, 1, 2}, 2},
                 {{1, 1, 9}, 3},    {{1, 1, 1}, 3},   {{2, 2, 2}, 3}};
    for (const auto& c : cases)
        EXPECT_EQ(grid_dimensions(c.grid), c.dimensions) << c.grid.nx << "," << c.grid.ny << "," << c.grid.nz;
    EXPECT_DOUBLE_EQ(grain_radius(1024, 2), std::sqrt(1024 / M_PI));  // 18.05..., not the sphere's 6.25
    EXPECT_EQ(grain_radius(1024, 3), sphere_radius(1024));
}

TEST(grain_boundaries, hand_made_solids) {
    // Grain 2 enclosed by grain 1 on a 3^3 grid: six faces. Grains 4 and 9
    // side by side along k on a ring of two share two faces (one across
    // the boundary); an empty point between 4 and 6 makes no face.
    {
        frame_store store(grid_size{3, 3, 3});
        test_support::clear_store(store);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                for (int k = 0; k < 3; ++k)
                    test_support::set_point(store, store.grid().point(i, j, k),
                                            {{i == 1 && j == 1 && k == 1 ? 2 : 1, 1.0}});
        grain_field field;
        field.compute(store);
        std::vector<grain_boundary> b;
        field.boundaries(b);
        ASSERT_EQ(b.size(), 1u);
        EXPECT_EQ(b[0].low, 1);
        EXPECT_EQ(b[0].high, 2);
        EXPECT_EQ(b[0].faces, 6u);
    }
    {
        // An axis of two, one of three and one of five points, so one small frame shows a pair
        // touching twice, a pair touching once and a pair touching across the boundary.
        frame_store store(grid_size{5, 3, 2});
        test_support::clear_store(store);
        test_support::set_point(store, store.grid().point(0, 0, 0), {{9, 1.0}});
        test_support::set_point(store, store.grid().point(0, 0, 1), {{4, 0.7}, {9, 0.3}});
        // All six neighbours of this point are empty, so it enlarges grain 4 without adding a face
        // to any boundary.
        test_support::set_point(store, store.grid().point(2, 0, 1), {{4, 1.0}});
        test_support::set_point(store, store.grid().point(4, 0, 1), {{6, 1.0}});
        test_support::set_point(store, store.grid().point(4, 1, 1), {{-3, 1.0}});
        grain_field field;
        field.compute(store);
        std::vector<grain_boundary> b;
        field.boundaries(b);
        // (0,0,1) of 4 touches (0,0,0) of 9 twice along k and (4,0,1) of 6
        // across i = 0 | 4; (4,0,1) of 6 touches (4,1,1) of -3 once along j
        // (ring of three). Signed order: -3 first.
        ASSERT_EQ(b.size(), 3u);
        // Low id, high id and faces are compared as one vector, so a failure prints the whole
        // boundary.
        EXPECT_EQ(std::vector<int>({b[0].low, b[0].high, static_cast<int>(b[0].faces)}), std::vector<int>({-3, 6, 1}));
        EXPECT_EQ(std::vector<int>({b[1].low, b[1].high, static_cast<int>(b[1].faces)}), std::vector<int>({4, 6, 1}));
        EXPECT_EQ(std::vector<int>({b[2].low, b[2].high, static_cast<int>(b[2].faces)}), std::vector<int>({4, 9, 2}));
        // A frame without grains has no boundaries, whatever came before.
        test_support::clear_store(store);
        // Field and vector are used again on purpose: rows kept from the frame before, or
        // boundaries appended instead of replaced, would leave `b` filled.
        field.compute(store);
        field.boundaries(b);
        EXPECT_TRUE(b.empty());
    }
}

// Faces per pair of grains by brute force: on a plane across the edges of
// its two axes only, on other grids across the six faces of each point.
std::map<std::pair<std::int32_t, std::int32_t>, std::uint32_t> reference_boundaries(const frame_store& store) {
    const grid_size g = store.grid();
    const int n[3] = {g.nx, g.ny, g.nz};
    const bool plane = (g.nx == 1) + (g.ny == 1) + (g.nz == 1) == 1;
    auto grain_at = [&](const int x[3], bool& has) { return reference_grain(store, x[0], x[1], x[2], has); };
    // Keyed by the lower and then the higher id in signed order, so that walking the map gives the
    // pairs in the order in which the field lists its boundaries.
    std::map<std::pair<std::int32_t, std::int32_t>, std::uint32_t> faces;
    for (int i = 0; i < g.nx; ++i)
        for (int j = 0; j < g.ny; ++j)
            for (int k = 0; k < g.nz; ++k) {
                const int x[3] = {i, j, k};
                bool has;
                const int id = grain_at(x, has);
                if (!has) continue;
                for (int d = 0; d < 3; ++d) {
                    // Follows the planar rule, which has no faces along the single axis. The step
                    // would wrap to the same point there and add nothing in any case.
                    if (plane && n[d] == 1) continue;
                    // Only the face towards +d: each face once.
                    int y[3] = {i, j, k};
                    // On a ring of two the points step to each other, one directly and one across
                    // the boundary, so the pair gets two faces, as in reference_table.
                    y[d] = (y[d] + 1) % n[d];
                    bool other_has;
                    const int other = grain_at(y, other_has);
                    if (!other_has || other == id) continue;
                    // Ordering the two ids puts a face met from either grain under one key.
                    ++faces[{std::min(id, other), std::max(id, other)}];
                }
            }
    return faces;
}

// The solids include a 2 x 2 x 2 grid, on which each axis has both points touching twice, and the
// planes have their single axis at each of the three positions, one of them only two points wide.
TEST(grain_boundaries, match_a_brute_force_count_on_random_solids_and_planes) {
    const struct {
        grid_size grid;
        int grains;
    } cases[] = {{{16, 12, 10}, 20}, {{7, 5, 9}, 60}, {{5, 3, 4}, 400},  {{40, 36, 1}, 30},
                 {{1, 25, 30}, 50},  {{17, 1, 2}, 9}, {{2, 2, 2}, 3}};
    unsigned seed = 11;
    for (const auto& c : cases) {
        frame_store store(c.grid);
        random_frame(store, c.grains, seed++);
        const auto want = reference_boundaries(store);
        const bool plane = grid_dimensions(c.grid) == 2;
        for (int threads : {1, 4}) {
            test_support::pool_threads pool(threads);
            grain_field field;
            field.compute(store);
            std::vector<grain_boundary> got;
            field.boundaries(got);
            // `expected` advances in step with the boundaries found, so the sizes have to agree
            // before the loop or it could run past the end of the reference.
            ASSERT_EQ(got.size(), want.size()) << c.grid.nx << "," << c.grid.ny << "," << c.grid.nz;
            auto expected = want.begin();
            std::map<std::int32_t, std::uint32_t> faces_of;
            std::map<std::int32_t, std::uint32_t> neighbours_of;
            for (const grain_boundary& b : got) {
                EXPECT_EQ(b.low, expected->first.first);
                EXPECT_EQ(b.high, expected->first.second);
                EXPECT_EQ(b.faces, expected->second) << b.low << "-" << b.high;
                // A face belongs to the surface of both its grains and is added to both. A pair of
                // grains has one boundary, so counting boundaries counts distinct neighbours.
                faces_of[b.low] += b.faces;
                faces_of[b.high] += b.faces;
                ++neighbours_of[b.low];
                ++neighbours_of[b.high];
                ++expected;
            }
            // The table agrees: a grain's faces and neighbours add up over
            // its boundaries; its radius is its circle's in a plane.
            for (const grain_row& g : field.grains()) {
                // A grain without a boundary is not in the map yet; operator[] then adds it with
                // 0, which is what its row should hold.
                EXPECT_EQ(g.boundary_faces, faces_of[g.id]) << "grain " << g.id;
                EXPECT_EQ(g.neighbours, neighbours_of[g.id]) << "grain " << g.id;
                if (plane) {
                    EXPECT_DOUBLE_EQ(g.radius, std::sqrt(g.volume / M_PI));
                }
            }
        }
    }
}

// Everything a field gives, as bytes to compare.
struct field_result {
    std::vector<grain_row> rows;
    std::vector<grain_boundary> boundaries;
    std::vector<std::int32_t> ids;
    std::vector<std::uint8_t> entries;
};

// Copies the field's arrays, so that the result stays as it is when the field goes on to another
// frame.
field_result result_of(const grain_field& field) {
    field_result r;
    r.rows = field.grains();
    field.boundaries(r.boundaries);
    r.ids.assign(field.grain_ids(), field.grain_ids() + field.points());
    r.entries.assign(field.entries(), field.entries() + field.points());
    return r;
}

// Compares bytes, not values: NaN centroids match when their bits do, and 0.0 differs from -0.0,
// which == would get the other way round. Padding bytes would count too, so T should have none.
// The test for empty vectors keeps memcmp from being handed a null pointer.
template <class T>
bool same_bytes(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

void expect_same(const field_result& got, const field_result& want, const std::string& what) {
    EXPECT_TRUE(same_bytes(got.rows, want.rows)) << what << ": rows";
    EXPECT_TRUE(same_bytes(got.boundaries, want.boundaries)) << what << ": boundaries";
    EXPECT_TRUE(same_bytes(got.ids, want.ids)) << what << ": grain ids";
    EXPECT_TRUE(same_bytes(got.entries, want.entries)) << what << ": entry counts";
}

// Stores that each hold one slab of a frame, as a frame read in slabs
// leaves them. A slab that does not begin a page is held from the page's
// first point, the points before it given a grain no frame has, so that a
// read outside the slab shows.
class slab_stores {
public:
    // Above the 1000000 that random_frame draws at most and far from the ids 1 to 5 of slab_frame,
    // so this id in a result can only come from a point before the slab.
    static constexpr std::int32_t DECOY = 2000000001;
    explicit slab_stores(const frame_store& frame) : frame_(frame) {}
    // Makes the store of a slab on first use and keeps it, so splits and thread counts that share
    // a slab share its store. Stores are owned through pointers in the map, so a returned
    // reference stays valid while others are added.
    const frame_store& holding(std::size_t first, std::size_t count) {
        std::unique_ptr<frame_store>& store = made_[{first, count}];
        if (!store) {
            // Rounds down to the start of the page. If a page held 64 points, a slab from 100
            // would be held from 64, and the 36 points before it would get the decoy.
            const std::size_t start = first - first % frame_store::PAGE_POINTS;
            store = std::make_unique<frame_store>(frame_.grid(), MAX_ENTRIES, first + count - start);
            test_support::copy_slab(frame_, *store, start, first + count - start);
            // Has to follow copy_slab, which fills these points with the frame's own grains; a
            // read outside the slab would then go unseen.
            for (std::size_t p = start; p < first; ++p) test_support::set_point(*store, p, {{DECOY, 1.0}});
        }
        return *store;
    }

private:
    // Only referred to: the frame must outlive this object and keep its contents, since the stores
    // already made are copies of it.
    const frame_store& frame_;
    std::map<std::pair<std::size_t, std::size_t>, std::unique_ptr<frame_store>> made_;
};

// One slab into a grain_field or grain_counts: the points its store holds,
// or those of the slab among them.
template <class Analysis>
void add_slab(Analysis& analysis, slab_stores& stores, std::size_t first, std::size_t count) {
    const frame_store& store = stores.holding(first, count);
    // A store that starts at the slab's first point holds exactly the slab, so the call without a
    // range will do. Otherwise the range leaves out the decoys. Cuts at page starts and elsewhere
    // thus exercise both forms of the call.
    if (store.first_held() == first)
        analysis.add_slab(store);
    else
        analysis.add_slab(store, first, count);
}

// The frame of `stores` in the slabs of `split`, in order.
template <class Analysis>
void feed_slabs(Analysis& analysis, slab_stores& stores, const grid_size& grid, const test_support::slab_split& split) {
    // A split lists the ends of its slabs, one past the last point, and each end is the next
    // slab's start: ends of 40 and 100 give the points 0 to 39 and 40 to 99. The last end has to
    // be the number of points for the frame to be complete. Results may be read only after
    // end_frame.
    analysis.begin_frame(grid);
    std::size_t first = 0;
    for (std::size_t end : split) {
        add_slab(analysis, stores, first, end - first);
        first = end;
    }
    analysis.end_frame();
}

// Declared ahead because case_text uses it before its definition.
std::string split_text(const test_support::slab_split& split);

std::string case_text(const grid_size& grid, int threads, const test_support::slab_split& split) {
    return std::to_string(grid.nx) + "x" + std::to_string(grid.ny) + "x" + std::to_string(grid.nz) + ", " +
           std::to_string(threads) + " threads, " + split_text(split);
}

std::string split_text(const test_support::slab_split& split) {
    std::string text = "slab ends";
    for (std::size_t end : split) {
        text += ' ';
        text += std::to_string(end);
    }
    return text;
}

// A frame fed in slabs gives the whole frame's field, table and boundaries
// bit for bit: slabs of whole planes from page boundaries (every such cut
// where there are few), cut anywhere, in reverse order, on 1, 2 and 7
// threads, with the field's buffers kept from another frame.
// Frames for the slab tests: many grains and few, solids and planes, planes
// of points that are not a multiple of a page.
struct slab_case {
    grid_size grid;
    int grains;
};
// The smallest frame here has 30 points, enough for the three special points that slab_frame sets
// (5, the middle and the last) to be different ones.
const slab_case SLAB_CASES[] = {{{48, 10, 10}, 30}, {{40, 12, 10}, 400}, {{64, 4, 4}, 3},  {{120, 36, 1}, 40},
                                {{90, 1, 20}, 25},  {{6, 10, 10}, 12},   {{1, 40, 50}, 60}, {{10, 8, 8}, 1},
                                {{2, 9, 7}, 15},    {{3, 5, 2}, 6}};

// A random frame with counts that read as no entries and a point of more
// entries.
void slab_frame(frame_store& frame, int grains, unsigned seed) {
    // Comes first, as it sets all the points and would undo the special ones below.
    random_frame(frame, grains, seed);
    test_support::set_raw_count(frame, 5, -3);
    test_support::set_raw_count(frame, frame.points() - 1, 0);
    // Grains 2 and 3 tie at 0.3 behind a smaller first entry, so the point is grain 2's: neither
    // the first slot nor the last of the largest.
    test_support::set_point(frame, frame.points() / 2, {{1, 0.1}, {2, 0.3}, {3, 0.3}, {4, 0.2}, {5, 0.1}});
}

TEST(grain_slabs, any_cut_of_a_frame_gives_the_whole_frames_results) {
    std::mt19937 rng(7);
    unsigned seed = 31;
    for (const slab_case& c : SLAB_CASES) {
        frame_store frame(c.grid);
        slab_frame(frame, c.grains, seed++);
        // A different frame on the same grid, computed first by the field under test, so that
        // anything begin_frame fails to reset shows up in the comparison.
        frame_store other(c.grid);
        random_frame(other, c.grains + 5, seed + 1000);

        grain_field whole;
        whole.compute(frame);
        const field_result want = result_of(whole);
        // Guards against a comparison of empty results, which would pass without testing anything.
        ASSERT_FALSE(want.rows.empty());

        const std::size_t points = frame.points();
        const std::size_t plane = static_cast<std::size_t>(c.grid.ny) * static_cast<std::size_t>(c.grid.nz);
        // The least common multiple is the shortest stretch that ends both a plane and a page.
        // With planes of 100 points and pages of 64, say, such cuts would lie 1600 points apart.
        std::vector<test_support::slab_split> splits =
            test_support::slab_splits(points, std::lcm(plane, frame_store::PAGE_POINTS), 64, rng);
        // Cuts anywhere, even inside a page or a row.
        for (std::size_t unit : {std::size_t{1}, std::size_t{7}, std::size_t{33}})
            for (const test_support::slab_split& s : test_support::slab_splits(points, unit, 6, rng))
                splits.push_back(s);
        // Outside the loop over thread counts, so each slab's store is built once and read again
        // by the later rounds.
        slab_stores stores(frame);
        for (int threads : {1, 2, 7}) {
            test_support::pool_threads pool(threads);
            grain_field field;
            field.compute(other);
            for (const test_support::slab_split& split : splits) {
                feed_slabs(field, stores, c.grid, split);
                expect_same(result_of(field), want, case_text(c.grid, threads, split));
                // The expectations do not stop the test by themselves; leaving at the first
                // failure keeps one fault from being reported for all the remaining splits.
                if (::testing::Test::HasFailure()) return;
            }
            // The last split again, last slab first.
            const test_support::slab_split& split = splits.back();
            field.begin_frame(c.grid);
            // The index is compared before it is decremented, so the body sees size - 1 down to 0
            // and the unsigned value is not used after it wraps. The field takes its slabs in any
            // order; grain_counts is fed first to last in its own test.
            for (std::size_t n = split.size(); n-- > 0;) {
                const std::size_t first = n == 0 ? 0 : split[n - 1];
                add_slab(field, stores, first, split[n] - first);
            }
            field.end_frame();
            expect_same(result_of(field), want, "reverse order, " + split_text(split));
        }
    }
}

// add_slab(store) reads the points the store holds: the whole frame for a
// store of whole frames.
TEST(grain_slabs, the_stores_held_points_are_the_slab) {
    frame_store frame(grid_size{9, 7, 5});
    random_frame(frame, 20, 5);
    grain_field whole;
    whole.compute(frame);
    grain_field slabs;
    slabs.begin_frame(frame.grid());
    // A store of a whole frame holds it from point 0, so this one slab is the full frame and must
    // give what compute gives.
    slabs.add_slab(frame);
    slabs.end_frame();
    expect_same(result_of(slabs), result_of(whole), "held points");
}

// The counts taken plane by plane are the field's: every cut into slabs of
// whole planes where there are few, random ones else, on 1, 2 and 7
// threads, after another frame.
TEST(grain_counts, slabs_of_planes_give_the_fields_counts) {
    std::mt19937 rng(8);
    unsigned seed = 131;
    for (const slab_case& c : SLAB_CASES) {
        frame_store frame(c.grid);
        slab_frame(frame, c.grains, seed++);
        frame_store other(c.grid);
        random_frame(other, c.grains + 3, seed + 1000);
        grain_field field;
        field.compute(frame);
        std::vector<grain_boundary> want_boundaries;
        field.boundaries(want_boundaries);
        // A reference into the field, valid as `want` because this field computes no other frame
        // while it is in use.
        const std::vector<grain_row>& want = field.grains();
        ASSERT_FALSE(want.empty());

        const std::size_t plane = static_cast<std::size_t>(c.grid.ny) * static_cast<std::size_t>(c.grid.nz);
        // Cuts fall between planes but not necessarily between pages, so some slabs come from
        // stores that begin with decoy points.
        const std::vector<test_support::slab_split> splits = test_support::slab_splits(frame.points(), plane, 64, rng);
        slab_stores stores(frame);
        for (int threads : {1, 2, 7}) {
            test_support::pool_threads pool(threads);
            grain_counts counts;
            // Leaves the counts with another frame's grains and planes, which begin_frame has to
            // clear before the first slab.
            counts.compute(other);
            for (const test_support::slab_split& split : splits) {
                const std::string what = case_text(c.grid, threads, split);
                feed_slabs(counts, stores, c.grid, split);
                const std::vector<grain_row>& got = counts.grains();
                ASSERT_EQ(got.size(), want.size()) << what;
                for (std::size_t n = 0; n < got.size(); ++n) {
                    EXPECT_EQ(got[n].id, want[n].id) << what;
                    EXPECT_EQ(got[n].volume, want[n].volume) << what;
                    // The radius has to be the same bits as the field's, not merely close: both
                    // start from the same whole number of points.
                    EXPECT_EQ(std::memcmp(&got[n].radius, &want[n].radius, sizeof(double)), 0) << what;
                    EXPECT_EQ(got[n].neighbours, want[n].neighbours) << what << ", grain " << got[n].id;
                    EXPECT_EQ(got[n].boundary_faces, want[n].boundary_faces) << what << ", grain " << got[n].id;
                    // The counts give no centroids and mark them as NaN; whoever needs them has to
                    // use grain_field.
                    for (double centroid : got[n].centroid) EXPECT_TRUE(std::isnan(centroid));
                }
                std::vector<grain_boundary> got_boundaries;
                counts.boundaries(got_boundaries);
                // Covers the order of the boundaries as well as their ids and faces.
                EXPECT_TRUE(same_bytes(got_boundaries, want_boundaries)) << what;
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
}

// Grain 3 has volumes 10, 14, 12 and 11 over the four frames: its largest is 14 and its last 11.
// Grain 9 first appears in frame 2 and is last seen in frame 3, so its life ends there although
// the recording goes on.
TEST(grain_lifetimes, first_and_last_frames_largest_and_last_volume) {
    auto row = [](std::int32_t id, std::uint32_t volume, std::uint32_t neighbours) {
        return grain_row{id, volume, 0.0, {0, 0, 0}, neighbours, 0};
    };
    grain_lifetimes lives;
    lives.add_frame(1, 0.0, {row(-2, 5, 1), row(3, 10, 2), row(7, 4, 2)});
    lives.add_frame(2, 2.5, {row(3, 14, 1), row(7, 2, 1), row(9, 1, 0)});
    lives.add_frame(3, 5.0, {row(3, 12, 3), row(9, 3, 1)});
    // Grain 7 is gone in frame 3 and comes back in frame 4: its first and
    // last frames still bound everything it was seen in.
    lives.add_frame(4, 7.5, {row(3, 11, 2), row(7, 6, 4)});
    std::vector<grain_lifetime> got;
    lives.lifetimes(got);
    EXPECT_EQ(lives.last_frame(), 4u);
    ASSERT_EQ(got.size(), 4u);
    // In order: id, first frame and its time, last frame and its time, largest volume, last
    // volume, last neighbours. The list is in ascending id, as it is compared by position.
    const grain_lifetime want[] = {{-2, 1, 0.0, 1, 0.0, 5, 5, 1},
                                   {3, 1, 0.0, 4, 7.5, 14, 11, 2},
                                   {7, 1, 0.0, 4, 7.5, 6, 6, 4},
                                   {9, 2, 2.5, 3, 5.0, 3, 3, 1}};
    for (std::size_t n = 0; n < 4; ++n) {
        SCOPED_TRACE("grain " + std::to_string(want[n].id));
        EXPECT_EQ(got[n].id, want[n].id);
        EXPECT_EQ(got[n].first_frame, want[n].first_frame);
        EXPECT_EQ(got[n].first_time, want[n].first_time);
        EXPECT_EQ(got[n].last_frame, want[n].last_frame);
        EXPECT_EQ(got[n].last_time, want[n].last_time);
        EXPECT_EQ(got[n].largest_volume, want[n].largest_volume);
        EXPECT_EQ(got[n].last_volume, want[n].last_volume);
        EXPECT_EQ(got[n].last_neighbours, want[n].last_neighbours);
    }
    lives.clear();
    // `got` still holds four lifetimes here, so it must be replaced and not added to.
    lives.lifetimes(got);
    EXPECT_TRUE(got.empty());
}

TEST(grain_faces, histogram_of_neighbour_counts_and_the_spread_of_rates) {
    auto row = [](std::int32_t id, std::uint32_t volume, std::uint32_t neighbours) {
        return grain_row{id, volume, 0.0, {0, 0, 0}, neighbours, 0};
    };
    const std::vector<grain_row> first = {row(1, 1, 6), row(2, 8, 3), row(5, 27, 3), row(9, 64, 5), row(11, 9, 3)};
    const face_histogram h = make_face_histogram(100.0, first, 2);
    EXPECT_EQ(h.checkpoint_time, 100.0);
    EXPECT_EQ(h.grains, 4u);  // grain 1 is below the minimum
    // Element n counts the grains with n neighbours: three with 3 and one with 5. The vector ends
    // at the highest count among the kept grains; grain 1, left out, would have stretched it to 6.
    EXPECT_EQ(h.counts, (std::vector<std::uint32_t>{0, 0, 0, 3, 0, 1}));

    const std::vector<grain_row> second = {row(2, 10, 1), row(5, 21, 3), row(9, 64, 4), row(11, 15, 3)};
    std::vector<neighbour_rate> rates;
    // Volumes in units of 0.125 (a spacing of 0.5), over 4 time units.
    add_volume_rates(first, 10.0, second, 14.0, 2, rates, 0.125);
    ASSERT_EQ(rates.size(), 6u);
    // The change in points times the volume of one point, over the 4 time units: 0.0625, -0.1875
    // and 0.1875, which add up to 0.0625.
    const double r[3] = {2 * 0.125 / 4, -6 * 0.125 / 4, 6 * 0.125 / 4};  // grains 2, 5, 11
    EXPECT_EQ(rates[3].samples, 3u);
    EXPECT_DOUBLE_EQ(rates[3].rate_sum, r[0] + r[1] + r[2]);
    // The sum of squares is kept beside the sum so that the spread can be worked out without
    // storing single rates; here it is 0.07421875, far from zero though the sum itself nearly
    // cancels.
    EXPECT_DOUBLE_EQ(rates[3].rate_square_sum, r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
    EXPECT_EQ(rates[5].samples, 1u);
    EXPECT_EQ(rates[5].rate_square_sum, 0.0);
}

}  // namespace
