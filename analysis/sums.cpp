#include "analysis/sums.h"

#include "core/worker_pool.h"

#include <cstddef>

#include <emmintrin.h>

namespace {

constexpr int SUM_TASKS = 64;

struct sum_job {
    const frame_store* store;
    double* sums;
};

// Each point's squares added in slot order, starting at 0.0: a point
// without entries gets +0.0. The operations are spelled out so that no
// build fuses a square and its addition into one step, which would round
// differently.
inline double point_sum(const double* values, int count) {
    __m128d sum = _mm_setzero_pd();
    for (int l = 0; l < count; ++l) {
        const __m128d v = _mm_load_sd(values + l);
        sum = _mm_add_sd(sum, _mm_mul_sd(v, v));
    }
    return _mm_cvtsd_f64(sum);
}

void sum_pages(const sum_job& job, std::size_t first_page, std::size_t last_page) {
    for (std::size_t n = first_page; n < last_page; ++n) {
        const frame_store::page_view page = job.store->page(n);
        double* const sums = job.sums + page.first_point;
        for (std::size_t k = 0; k < page.points; ++k) {
            const int count = page.counts[k];
            sums[k] = count > 0 ? point_sum(page.values + page.offsets[k], count) : 0.0;
        }
    }
}

void sum_task(void* context, int task) {
    const sum_job& job = *static_cast<const sum_job*>(context);
    const std::size_t pages = job.store->pages();
    sum_pages(job, pages * static_cast<std::size_t>(task) / SUM_TASKS, pages * static_cast<std::size_t>(task + 1) / SUM_TASKS);
}

}  // namespace

void sum_squares(const frame_store& store, double* sums) {
    sum_job job{&store, sums};
    worker_pool& pool = shared_pool();
    if (pool.threads() == 1)
        sum_pages(job, 0, store.pages());
    else
        pool.run(SUM_TASKS, sum_task, &job);
}
