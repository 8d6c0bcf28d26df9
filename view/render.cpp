#include "view/render.h"

#include "core/worker_pool.h"
#include "graphics/gw.h"

#include <cmath>

namespace {

constexpr int CANVAS_SIZE = 400;
constexpr int GREY_FULL = 255;

// Maps model coordinates [model_min, model_max] to pixels [pixel_min, pixel_max].
struct axis_mapping {
    int pixel_min;
    int pixel_max;
    double model_min;
    double model_max;

    double scale() const { return static_cast<double>(pixel_max - pixel_min) / (model_max - model_min); }
    int to_pixel(double m) const { return gw_truncate(scale() * (m - model_min) + pixel_min); }
};

constexpr axis_mapping HORIZONTAL{0, CANVAS_SIZE, 0.0, 1.0};
constexpr axis_mapping VERTICAL{0, CANVAS_SIZE, 0.0, 1.0};

// The model centre of a cell on an axis of n cells: the canvas holds the n
// cells of a slice side by side.
double model_centre(int index, int n) {
    const double cell = 1.0 / n;
    return cell * index + cell / 2.0;
}

int wrap(int index, int n) { return index == n ? 0 : index; }

// Half the side of a cell's box on an axis of n cells: a pixel more than
// half a cell, so that neighbouring boxes overlap by a pixel or two and
// leave no gap.
int half_box(const axis_mapping& axis, int n) { return gw_truncate(axis.scale() * (1.0 / n / 2.0) + 1.0); }

struct grey_job {
    const frame_store* store;
    std::int32_t* grey_of;
    int slice_end;
};

// Where the grey level of (i, j, k) is kept: slice by slice, so that the
// levels of slice 0 alone take the buffer's first nx * ny places.
std::size_t grey_index(const grid_size& g, int i, int j, int k) {
    return (static_cast<std::size_t>(k) * static_cast<std::size_t>(g.nx) + static_cast<std::size_t>(i)) *
               static_cast<std::size_t>(g.ny) +
           static_cast<std::size_t>(j);
}

// Grey levels of slices 0 to slice_end - 1 (one plane of i per task).
void grey_plane(void* context, int i) {
    const grey_job& job = *static_cast<const grey_job*>(context);
    const grid_size& g = job.store->grid();
    for (int j = 0; j < g.ny; ++j)
        for (int k = 0; k < job.slice_end; ++k)
            job.grey_of[grey_index(g, i, j, k)] = grey_level(*job.store, g.point(i, j, k));
}

}  // namespace

int grey_level(const frame_store& store, std::size_t p) {
    double shade_sum = 0.0;
    const int count = store.count(p);
    for (int l = 1; l <= count; ++l) shade_sum = std::pow(store.value(p, l), 4.0) + shade_sum;
    return gw_truncate(GREY_FULL * shade_sum);
}

// Not initialised: only the slices drawn are ever touched (slice 0 alone
// when nobody watches), so the rest costs no memory.
slice_renderer::slice_renderer(grid_size grid) : grid_(grid), grey_of_(new std::int32_t[grid.points()]) {}

slice_renderer::~slice_renderer() = default;

int slice_renderer::cell_pixel_centre(int index) const { return HORIZONTAL.to_pixel(model_centre(index, grid_.nx)); }

int slice_renderer::cell_half_box() const { return half_box(HORIZONTAL, grid_.nx); }

void slice_renderer::render(const frame_store& store) {
    const grid_size& g = grid_;
    // Each slice covers every pixel of the canvas. When no screen shows the
    // slices one after another, only the last one (slice 0 again) is drawn:
    // the picture it leaves is the same.
    const int first_slice = gw_drawing_is_watched() ? 0 : g.nz;
    grey_job job{&store, grey_of_.get(), first_slice == 0 ? g.nz : 1};
    shared_pool().run(g.nx, grey_plane, &job);
    const int half_width = half_box(HORIZONTAL, g.nx);
    const int half_height = half_box(VERTICAL, g.ny);
    for (int s = first_slice; s <= g.nz; ++s) {
        for (int i = 0; i <= g.nx; ++i) {
            const int px = HORIZONTAL.to_pixel(model_centre(i, g.nx));
            for (int j = 0; j <= g.ny; ++j) {
                const int py = VERTICAL.to_pixel(model_centre(j, g.ny));
                const int grey = grey_of_[grey_index(g, wrap(i, g.nx), wrap(j, g.ny), wrap(s, g.nz))];
                gw_set_color(grey, grey, grey);
                gw_box(px - half_width, py - half_height, px + half_width, py + half_height);
            }
        }
        gw_flush();
    }
}
