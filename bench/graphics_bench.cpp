// One render's worth of boxes: 65 slices of 65 x 65 boxes of 9 x 9 pixels on
// the 400 x 400 canvas, drawn straight onto a headless window, with a colour
// change before every box. Also counts heap allocations made while drawing,
// which must stay 0. Budget: at most 50 ns per box, so that drawing a frame
// costs less than parsing one.
// The counting operator new below hands out malloc'd memory; GCC cannot see
// that operator delete frees it with the matching call.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "graphics/gw.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <new>

namespace {

std::size_t allocations = 0;

constexpr int CANVAS = 400;
constexpr int CELLS_PER_SIDE = 65;  // the grid's 64 plus the periodic image
constexpr int HALF_BOX = 4;
constexpr double BOXES_PER_RENDER = double(CELLS_PER_SIDE) * CELLS_PER_SIDE * CELLS_PER_SIDE;

// Pixel centres on the renderer's pitch of 6.25.
int centre(int index) { return gw_truncate(CANVAS * (index / 64.0 + 1.0 / 128.0)); }

void render_boxes(benchmark::State& state) {
    int centres[CELLS_PER_SIDE];
    for (int i = 0; i < CELLS_PER_SIDE; ++i) centres[i] = centre(i);
    std::size_t allocations_while_drawing = 0;
    for (auto _ : state) {
        const std::size_t before = allocations;
        for (int s = 0; s < CELLS_PER_SIDE; ++s) {
            for (int i = 0; i < CELLS_PER_SIDE; ++i) {
                for (int j = 0; j < CELLS_PER_SIDE; ++j) {
                    const int grey = (s * 7 + i * 3 + j) & 0xFF;
                    gw_set_color(grey, grey, grey);
                    gw_box(centres[i] - HALF_BOX, centres[j] - HALF_BOX, centres[i] + HALF_BOX, centres[j] + HALF_BOX);
                }
            }
            gw_flush();
        }
        allocations_while_drawing += allocations - before;
    }
    // Seconds per box; printed with an SI prefix (n for nanoseconds).
    state.counters["time_per_box"] = benchmark::Counter(
        BOXES_PER_RENDER, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["allocations"] = static_cast<double>(allocations_while_drawing);
}

BENCHMARK(render_boxes)->Unit(benchmark::kMillisecond);

}  // namespace

void* operator new(std::size_t size) {
    ++allocations;
    if (void* memory = std::malloc(size ? size : 1)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

int main(int argc, char** argv) {
    gw_choose_display(gw_display::headless);
    gw_set_size(CANVAS, CANVAS);
    gw_open(GW_DIRECT);
    gw_set_origin(0, 0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    gw_abandon();  // no hold after a benchmark run
    return 0;
}
