#include "sums.h"

#include "worker_pool.h"

#include <algorithm>

double sum_sq[GRID_N][GRID_N][GRID_N];

namespace {

constexpr int SUM_TASKS = 64;

// Slot by slot over a range of points rather than point by point: each
// point still adds its squares in slot order starting from 0.0, so every
// sum is the same, and the inner loop runs over contiguous planes.
void sum_range(int first, int last) {
    double* sums = &sum_sq[0][0][0];
    const std::int32_t* counts = count_plane();
    std::int32_t most = 0;
    for (int p = first; p < last; ++p) most = std::max(most, counts[p]);
    std::fill(sums + first, sums + last, 0.0);
    for (int slot = 1; slot <= std::min<std::int32_t>(most, MAX_ENTRIES); ++slot) {
        const double* values = value_plane(slot);
        for (int p = first; p < last; ++p) {
            // The square is exact to the last bit: v * v is correctly rounded.
            const double square = values[p] * values[p];
            sums[p] += counts[p] >= slot ? square : 0.0;
        }
    }
}

void sum_task(void*, int task) {
    constexpr int points_per_task = GRID_POINTS / SUM_TASKS;
    sum_range(task * points_per_task, (task + 1) * points_per_task);
}

}  // namespace

void sum_squares() {
    worker_pool& pool = shared_pool();
    // Ranges on one thread too: each goes only as far as its own largest count.
    if (pool.threads() == 1)
        for (int task = 0; task < SUM_TASKS; ++task) sum_task(nullptr, task);
    else
        pool.run(SUM_TASKS, sum_task, nullptr);
}
