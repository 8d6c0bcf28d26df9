#include "sums.h"

#include <algorithm>

double sum_sq[GRID_N][GRID_N][GRID_N];

// Slot by slot over the whole grid rather than point by point: each point
// still adds its squares in slot order starting from 0.0, so every sum is
// the same, and the inner loop runs over contiguous planes.
void sum_squares() {
    double* sums = &sum_sq[0][0][0];
    const std::int32_t* counts = count_plane();
    std::int32_t most = 0;
    for (int p = 0; p < GRID_POINTS; ++p) most = std::max(most, counts[p]);
    std::fill(sums, sums + GRID_POINTS, 0.0);
    for (int slot = 1; slot <= std::min<std::int32_t>(most, MAX_ENTRIES); ++slot) {
        const double* values = value_plane(slot);
        for (int p = 0; p < GRID_POINTS; ++p) {
            // The square is exact to the last bit: v * v is correctly rounded.
            const double square = values[p] * values[p];
            sums[p] += counts[p] >= slot ? square : 0.0;
        }
    }
}
