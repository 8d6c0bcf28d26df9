#include "render.h"

#include "frame_store.h"
#include "graphics/gw.h"
#include "number_text.h"
#include "worker_pool.h"

#include <cmath>
#include <cstdio>

namespace {

// Maps model coordinates [model_min, model_max] to pixels [pixel_min, pixel_max].
struct axis_mapping {
    int pixel_min;
    int pixel_max;
    double model_min;
    double model_max;

    double scale() const { return static_cast<double>(pixel_max - pixel_min) / (model_max - model_min); }
    int to_pixel(double m) const { return gw_truncate(scale() * (m - model_min) + pixel_min); }
};

constexpr axis_mapping HORIZONTAL{0, 400, 0.0, 1.0};
constexpr axis_mapping VERTICAL{0, 400, 0.0, 1.0};
constexpr int GREY_FULL = 255;

int wrap(int index) { return index == GRID_N ? 0 : index; }

// Grey levels of the current frame, worked out point by point in store
// order before drawing: each cell then costs a lookup, and the 12,481 cells
// that repeat index 0 cost nothing extra.
int grey_of[GRID_N][GRID_N][GRID_N];

// Grey levels of slices 0 to slice_end - 1 (one plane of i per task).
void grey_plane(void* context, int i) {
    const int slice_end = *static_cast<const int*>(context);
    for (int j = 0; j < GRID_N; ++j)
        for (int k = 0; k < slice_end; ++k) grey_of[i][j][k] = grey_level(i, j, k);
}

void compute_grey_levels(int slice_end) { shared_pool().run(GRID_N, grey_plane, &slice_end); }

void print_time_line() {
    char line[8 + FIXED_TEXT_MAX];
    char* out = line;
    for (const char* p = "time "; *p; ++p) *out++ = *p;
    out = format_fixed(frame_store.frame_time, out);
    *out++ = '\n';
    std::fwrite(line, 1, static_cast<std::size_t>(out - line), stdout);
    std::fflush(stdout);
}

}  // namespace

int grey_level(int i, int j, int k) {
    double shade_sum = 0.0;
    const int count = frame_store.entry_count[i][j][k];
    for (int l = 1; l <= count; ++l) shade_sum = std::pow(frame_store.entry_value[l][i][j][k], 4.0) + shade_sum;
    return gw_truncate(GREY_FULL * shade_sum);
}

namespace {

constexpr double CELL = 1.0 / GRID_N;       // a cell's side in model space
constexpr double HALF_CELL = CELL / 2.0;

double model_centre(int index) { return CELL * index + HALF_CELL; }

}  // namespace

int cell_pixel_centre(int index) { return HORIZONTAL.to_pixel(model_centre(index)); }

int cell_half_box() { return gw_truncate(HORIZONTAL.scale() * HALF_CELL + 1.0); }

void render_slices() {
    print_time_line();
    // Each slice covers every pixel of the canvas. When no screen shows the
    // slices one after another, only the last one (slice 0 again) is drawn:
    // the picture it leaves is the same.
    const int first_slice = gw_drawing_is_watched() ? 0 : GRID_N;
    compute_grey_levels(first_slice == 0 ? GRID_N : 1);
    const int half_box = cell_half_box();
    for (int s = first_slice; s <= GRID_N; ++s) {
        for (int i = 0; i <= GRID_N; ++i) {
            const int px = HORIZONTAL.to_pixel(model_centre(i));
            for (int j = 0; j <= GRID_N; ++j) {
                const int py = VERTICAL.to_pixel(model_centre(j));
                const int grey = grey_of[wrap(i)][wrap(j)][wrap(s)];
                gw_set_color(grey, grey, grey);
                gw_box(px - half_box, py - half_box, px + half_box, py + half_box);
            }
        }
        gw_flush();
    }
}
