// Cost of the per-frame grain statistics, per grid point.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "tests/support/shared_frame.h"
#include "analysis/grain_field.h"
#include "analysis/grain_stats.h"
#include "core/worker_pool.h"

namespace {

// Cubic grains of `edge` points with random 32-bit ids; points on a grain's
// faces carry the neighbouring grains as weaker entries, as at boundaries.
constexpr int GRID_N = DEFAULT_GRID.nx;

using test_support::shared_frame::store;
using test_support::shared_frame::sums;

void build_frame(int edge) {
    std::mt19937 rng(12345);
    std::uniform_int_distribution<std::int32_t> any_id(INT32_MIN, INT32_MAX);
    std::uniform_real_distribution<double> weak(0.0, 0.45);
    const int blocks = GRID_N / edge;
    static std::int32_t block_id[GRID_N][GRID_N][GRID_N];
    for (int a = 0; a < blocks; ++a)
        for (int b = 0; b < blocks; ++b)
            for (int c = 0; c < blocks; ++c) block_id[a][b][c] = any_id(rng);

    store().begin_frame();
    frame_store::writer w(store());
    for (int i = 0; i < GRID_N; ++i)
        for (int j = 0; j < GRID_N; ++j)
            for (int k = 0; k < GRID_N; ++k) {
                const std::size_t p = DEFAULT_GRID.point(i, j, k);
                w.begin_point(p);
                int count = 0;
                auto add = [&](std::int32_t id, double value) { w.add_entry(++count, id, value); };
                const int a = i / edge, b = j / edge, c = k / edge;
                const bool on_face = edge > 1 && (i % edge == 0 || j % edge == 0 || k % edge == 0);
                if (on_face) {
                    add(block_id[(a + blocks - 1) % blocks][b][c], weak(rng));
                    add(block_id[a][(b + blocks - 1) % blocks][c], weak(rng));
                }
                add(block_id[a][b][c], on_face ? 0.5 + weak(rng) : 1.0);
                w.end_point(p, count);
                sums()[p] = on_face ? 0.7 : 1.0;
            }
}

void frame_statistics(benchmark::State& state) {
    build_frame(static_cast<int>(state.range(0)));
    shared_pool().set_threads(static_cast<int>(state.range(1)));
    state.counters["threads"] = shared_pool().threads();
    grain_field field;
    for (auto _ : state) {
        field.compute(store());
        frame_grain_stats stats = frame_totals(sums(), store().points(), DEFAULT_BOUNDARY_BELOW, field.grains(),
                                               grid_dimensions(store().grid()));
        benchmark::DoNotOptimize(stats);
    }
    state.counters["grains"] = static_cast<double>(field.grains().size());
    // Shown in seconds with an SI prefix: "12n" is 12 ns per point.
    state.counters["time_per_point"] =
        benchmark::Counter(static_cast<double>(DEFAULT_GRID.points()),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Edge 1 is the worst case: every point its own grain.
BENCHMARK(frame_statistics)->ArgsProduct({{16, 8, 4, 2, 1}, {1, 0}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
