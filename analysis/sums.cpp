#include "analysis/sums.h"

#include "core/worker_pool.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <emmintrin.h>

namespace {

constexpr int SUM_TASKS = 64;

struct sum_job {
    const frame_store* store;
    double* sums;
};

// Each point's squares added in slot order, starting at 0.0. The first
// three slots are added whatever the count, each square masked to +0.0
// when the slot is not the point's (adding +0.0 leaves a sum as it is), so
// the usual counts take no branch; a page's region holds MAX_ENTRIES slots
// behind every point's offset, so those reads stay in it. The operations
// are spelled out so that no build fuses a square and its addition into
// one step, which would round differently.
constexpr int MASKED_SLOTS = 3;

inline __m128d square_if(const double* value, bool holds) {
    const __m128d v = _mm_load_sd(value);
    return _mm_and_pd(_mm_mul_sd(v, v), _mm_castsi128_pd(_mm_cvtsi64_si128(-static_cast<std::int64_t>(holds))));
}

// Slots from MASKED_SLOTS on, added to a sum begun with the first ones.
inline double add_rest(double begun, const double* values, int count) {
    __m128d sum = _mm_set_sd(begun);
    for (int l = MASKED_SLOTS; l < count; ++l) {
        const __m128d v = _mm_load_sd(values + l);
        sum = _mm_add_sd(sum, _mm_mul_sd(v, v));
    }
    return _mm_cvtsd_f64(sum);
}

inline __m128i holds_slot(std::int8_t first, std::int8_t second, int l) {
    return _mm_set_epi64x(-static_cast<std::int64_t>(second > l), -static_cast<std::int64_t>(first > l));
}

// Two points at a time, one in each lane.
void sum_page(const frame_store::page_view& page, double* sums) {
    std::size_t k = 0;
    for (; k + 2 <= page.points; k += 2) {
        const double* const a = page.values + page.offsets[k];
        const double* const b = page.values + page.offsets[k + 1];
        const std::int8_t ca = page.counts[k], cb = page.counts[k + 1];
        __m128d sum = _mm_setzero_pd();
        for (int l = 0; l < MASKED_SLOTS; ++l) {
            const __m128d v = _mm_loadh_pd(_mm_load_sd(a + l), b + l);
            sum = _mm_add_pd(sum, _mm_and_pd(_mm_mul_pd(v, v), _mm_castsi128_pd(holds_slot(ca, cb, l))));
        }
        _mm_storeu_pd(sums + k, sum);
        if (ca > MASKED_SLOTS) sums[k] = add_rest(sums[k], a, ca);
        if (cb > MASKED_SLOTS) sums[k + 1] = add_rest(sums[k + 1], b, cb);
    }
    for (; k < page.points; ++k) {
        const double* const a = page.values + page.offsets[k];
        const std::int8_t ca = page.counts[k];
        __m128d sum = _mm_setzero_pd();
        for (int l = 0; l < MASKED_SLOTS; ++l) sum = _mm_add_sd(sum, square_if(a + l, ca > l));
        sums[k] = add_rest(_mm_cvtsd_f64(sum), a, ca);
    }
}

void sum_pages(const sum_job& job, std::size_t first_page, std::size_t last_page) {
    for (std::size_t n = first_page; n < last_page; ++n) {
        const frame_store::page_view page = job.store->page(n);
        double* const sums = job.sums + (page.first_point - job.store->first_held());
        if (page.values == nullptr)  // never written: no entries
            std::fill(sums, sums + page.points, 0.0);
        else
            sum_page(page, sums);
    }
}

void sum_task(void* context, int task) {
    const sum_job& job = *static_cast<const sum_job*>(context);
    const std::size_t pages = job.store->pages();
    const std::size_t first = job.store->first_page();
    sum_pages(job, first + pages * static_cast<std::size_t>(task) / SUM_TASKS,
              first + pages * static_cast<std::size_t>(task + 1) / SUM_TASKS);
}

}  // namespace

void sum_squares(const frame_store& store, double* sums) {
    sum_job job{&store, sums};
    worker_pool& pool = shared_pool();
    if (pool.threads() == 1)
        sum_pages(job, store.first_page(), store.first_page() + store.pages());
    else
        pool.run(SUM_TASKS, sum_task, &job);
}
