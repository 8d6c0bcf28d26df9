// One frame on the default grid and its sums of squares, shared by the tests
// of what reads a frame (statistics, the recorder).
#pragma once

#include "tests/support/store_fill.h"

#include <cstdint>
#include <vector>

namespace test_support::shared_frame {

constexpr int GRID_N = DEFAULT_GRID.nx;
constexpr int GRID_POINTS = static_cast<int>(DEFAULT_GRID.points());

inline frame_store& store() {
    static frame_store the_store;
    return the_store;
}

inline double* sums() {
    static std::vector<double> the_sums(DEFAULT_GRID.points());
    return the_sums.data();
}

inline void set_point(int point, const std::vector<entry>& entries) {
    test_support::set_point(store(), point, entries);
}
inline void set_count(int point, std::int32_t count) { set_raw_count(store(), point, count); }

// Every point gets `entries`; sums of squares are all `sum`.
inline void fill_frame(double time, const std::vector<entry>& entries, double sum) {
    store().frame_time = time;
    for (int p = 0; p < GRID_POINTS; ++p) {
        set_point(p, entries);
        sums()[p] = sum;
    }
}

inline int point_index(int i, int j, int k) { return static_cast<int>(DEFAULT_GRID.point(i, j, k)); }

}  // namespace test_support::shared_frame
