// Cost of the grain field and the per-grain table of a 64^3 frame, to set
// against BM_read_frame (the parse of one frame) of gv_bench_app.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "analysis/grain_field.h"
#include "core/worker_pool.h"
#include "tests/support/store_fill.h"

namespace {

// Cubic grains of `edge` points with random ids; points on a grain's faces
// carry the neighbouring grains as weaker entries, as at boundaries.
void build_frame(frame_store& store, int edge) {
    const grid_size g = store.grid();
    std::mt19937 rng(12345);
    std::uniform_int_distribution<std::int32_t> any_id(0, 1 << 30);
    std::uniform_real_distribution<double> weak(0.0, 0.45);
    const int blocks = g.nx / edge;
    std::vector<std::int32_t> block_id(static_cast<std::size_t>(blocks) * blocks * blocks);
    for (auto& id : block_id) id = any_id(rng);
    auto block = [&](int a, int b, int c) {
        return block_id[(static_cast<std::size_t>((a + blocks) % blocks) * blocks + (b + blocks) % blocks) * blocks +
                        c];
    };
    test_support::fill_in_order(store, [&](int i, int j, int k, auto add) {
        const int a = i / edge, b = j / edge, c = k / edge;
        if (edge > 1 && (i % edge == 0 || j % edge == 0)) {
            add(block(a - 1, b, c), weak(rng));
            add(block(a, b - 1, c), weak(rng));
            add(block(a, b, c), 0.5 + weak(rng));
        } else {
            add(block(a, b, c), 1.0);
        }
    });
}

void grain_table(benchmark::State& state) {
    frame_store store(DEFAULT_GRID);
    build_frame(store, static_cast<int>(state.range(0)));
    shared_pool().set_threads(static_cast<int>(state.range(1)));
    state.counters["threads"] = shared_pool().threads();
    grain_field field;
    for (auto _ : state) {
        field.compute(store);
        benchmark::DoNotOptimize(field.grains().data());
    }
    state.counters["grains"] = static_cast<double>(field.grains().size());
}

// Edge 8: 512 grains, as in the demo data; edge 1: every point a grain.
BENCHMARK(grain_table)->ArgsProduct({{16, 8, 4, 1}, {1, 2, 0}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
