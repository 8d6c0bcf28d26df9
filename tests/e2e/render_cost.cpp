// Times the slice renderer on a real window against the same render without
// a display, to show what presenting the pixels on the screen costs.
//
//   gv_render_cost screen|headless [RENDERS]
//
// Prints the fastest render in milliseconds on standard error.
#include "core/frame_store.h"
#include "tests/support/store_fill.h"
#include "view/render.h"
#include "graphics/gw.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int CANVAS = 400;
constexpr int DEFAULT_RENDERS = 10;

// One entry per point with a value that varies over the grid, so that the
// cells take many grey levels.
void fill_frame(frame_store& store) {
    store.frame_time = 0.0;
    test_support::fill_in_order(store,
                                [](int i, int j, int k, auto add) { add(0, ((i * 7 + j * 3 + k) % 64) / 64.0); });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || (std::strcmp(argv[1], "screen") != 0 && std::strcmp(argv[1], "headless") != 0)) {
        std::fprintf(stderr, "usage: gv_render_cost screen|headless [RENDERS]\n");
        return 2;
    }
    const int renders = argc > 2 ? std::max(1, std::atoi(argv[2])) : DEFAULT_RENDERS;
    gw_choose_display(std::strcmp(argv[1], "screen") == 0 ? gw_display::automatic : gw_display::headless);
    frame_store store;
    fill_frame(store);
    slice_renderer renderer(store.grid());
    gw_set_size(CANVAS, CANVAS);
    gw_open(GW_DIRECT);
    gw_set_origin(0, 0);
    double fastest = 1e9;
    for (int r = 0; r < renders; ++r) {
        const auto start = std::chrono::steady_clock::now();
        renderer.render(store);
        const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
        fastest = std::min(fastest, spent.count());
        gw_poll();
    }
    std::fprintf(stderr, "%s: fastest of %d renders: %.2f ms\n", argv[1], renders, fastest);
    gw_abandon();
    return 0;
}
