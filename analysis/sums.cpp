#include "analysis/sums.h"

#include "core/worker_pool.h"

#include <cstddef>

#include <algorithm>
#include <emmintrin.h>

namespace {

constexpr int SUM_TASKS = 64;

// Adds the squares of one slot's values to the sums of the points in
// [first, last) that hold that slot, two points at a time: a point whose
// count is below the slot adds +0.0, exactly as a scalar loop would, and
// each square and sum is the same correctly rounded operation. The first
// slot starts each sum at 0.0, so the sums need no clearing pass.
struct sum_job {
    const frame_store* store;
    double* sums;
};

template <bool FIRST_SLOT>
void add_slot_squares(const sum_job& job, int slot, std::size_t first, std::size_t last) {
    double* sums = job.sums;
    const std::int32_t* counts = job.store->count_plane();
    const double* values = job.store->value_plane(slot);
    const __m128i below_slot = _mm_set1_epi32(slot - 1);
    std::size_t p = first;
    for (; p + 4 <= last; p += 4) {
        const __m128i holds = _mm_cmpgt_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(counts + p)), below_slot);
        const __m128d v0 = _mm_loadu_pd(values + p), v1 = _mm_loadu_pd(values + p + 2);
        const __m128d s0 = _mm_and_pd(_mm_mul_pd(v0, v0), _mm_castsi128_pd(_mm_unpacklo_epi32(holds, holds)));
        const __m128d s1 = _mm_and_pd(_mm_mul_pd(v1, v1), _mm_castsi128_pd(_mm_unpackhi_epi32(holds, holds)));
        const __m128d before0 = FIRST_SLOT ? _mm_setzero_pd() : _mm_loadu_pd(sums + p);
        const __m128d before1 = FIRST_SLOT ? _mm_setzero_pd() : _mm_loadu_pd(sums + p + 2);
        _mm_storeu_pd(sums + p, _mm_add_pd(before0, s0));
        _mm_storeu_pd(sums + p + 2, _mm_add_pd(before1, s1));
    }
    for (; p < last; ++p) sums[p] = (FIRST_SLOT ? 0.0 : sums[p]) + (counts[p] >= slot ? values[p] * values[p] : 0.0);
}

// Slot by slot over a range of points rather than point by point: each
// point still adds its squares in slot order starting from 0.0, so every
// sum is the same, and the inner loop runs over contiguous planes.
void sum_range(const sum_job& job, std::size_t first, std::size_t last) {
    const std::int32_t* counts = job.store->count_plane();
    std::int32_t most = 0;
    for (std::size_t p = first; p < last; ++p) most = std::max(most, counts[p]);
    // The square is exact to the last bit: v * v is correctly rounded.
    if (most < 1) {
        std::fill(job.sums + first, job.sums + last, 0.0);
        return;
    }
    add_slot_squares<true>(job, 1, first, last);
    for (int slot = 2; slot <= std::min<std::int32_t>(most, MAX_ENTRIES); ++slot)
        add_slot_squares<false>(job, slot, first, last);
}

void sum_task(void* context, int task) {
    const sum_job& job = *static_cast<const sum_job*>(context);
    const std::size_t points = job.store->points();
    sum_range(job, points * static_cast<std::size_t>(task) / SUM_TASKS,
              points * static_cast<std::size_t>(task + 1) / SUM_TASKS);
}

}  // namespace

void sum_squares(const frame_store& store, double* sums) {
    sum_job job{&store, sums};
    worker_pool& pool = shared_pool();
    // Ranges on one thread too: each goes only as far as its own largest count.
    if (pool.threads() == 1)
        for (int task = 0; task < SUM_TASKS; ++task) sum_task(&job, task);
    else
        pool.run(SUM_TASKS, sum_task, &job);
}
