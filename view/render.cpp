#include "view/render.h"

#include "core/worker_pool.h"
#include "graphics/gw.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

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

// The point at (across, up) of slice s.
std::size_t point_at(const grid_size& g, const picture_axes& axes, int across, int up, int s) {
    int at[3];
    at[axes.across] = across;
    at[axes.up] = up;
    at[axes.walk] = s;
    return g.point(at[0], at[1], at[2]);
}

struct grey_job {
    const frame_store* store;
    picture_axes axes;
    int across, up;  // cells of a slice along each
    std::int32_t* grey_of;
    int slice_end;
};

// Whether the store holds point p (a frame may come slab after slab).
bool holds(const frame_store& store, std::size_t p) {
    return p >= store.first_held() && p - store.first_held() < store.held();
}

// Where the grey level of (across, up) in slice s is kept: slice by slice,
// so that the levels of slice 0 alone take the buffer's first places.
std::size_t grey_index(const grey_job& job, int a, int u, int s) {
    return (static_cast<std::size_t>(s) * static_cast<std::size_t>(job.across) + static_cast<std::size_t>(a)) *
               static_cast<std::size_t>(job.up) +
           static_cast<std::size_t>(u);
}

// Grey levels of slices 0 to slice_end - 1 (one line across per task).
void grey_line(void* context, int a) {
    const grey_job& job = *static_cast<const grey_job*>(context);
    const grid_size& g = job.store->grid();
    for (int u = 0; u < job.up; ++u)
        for (int s = 0; s < job.slice_end; ++s)
            if (const std::size_t p = point_at(g, job.axes, a, u, s); holds(*job.store, p))
                job.grey_of[grey_index(job, a, u, s)] = grey_level(*job.store, p);
}

// The grain of point p as the statistics take it: the id of its largest
// entry, the lower slot on a tie; NONE without entries.
constexpr std::int64_t NONE = std::numeric_limits<std::int64_t>::min();
std::int64_t grain_at(const frame_store& store, std::size_t p) {
    const int count = store.count(p);
    if (count <= 0) return NONE;
    int best = 1;
    for (int l = 2; l <= count; ++l)
        if (store.value(p, l) > store.value(p, best)) best = l;
    return store.id(p, best);
}

// A cell's code for merging parts of a frame: 0 for a cell not prepared;
// a grey level or grain id (both 32-bit) shifted above 1; 1 for a cell of
// no grain; a colour plus 1.
constexpr std::int64_t LEAST_CODE = 2 - static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min());
std::int64_t code_of(std::int64_t value) { return value == NONE ? 1 : value + LEAST_CODE; }
std::int64_t value_of(std::int64_t code) { return code == 1 ? NONE : code - LEAST_CODE; }

constexpr std::uint32_t BOUNDARY_COLOUR = 0x202020;
constexpr std::uint32_t NO_GRAIN_COLOUR = 0x000000;
constexpr std::uint32_t BACKGROUND = 0x000000;
constexpr std::uint32_t LABEL_INK = 0xFFFFFF;
constexpr std::uint32_t LABEL_PLATE = 0x000000;

std::uint32_t grey_colour(int level) {
    const auto g = static_cast<std::uint32_t>(std::clamp(level, 0, GREY_FULL));
    return g << 16 | g << 8 | g;
}

void set_colour(std::uint32_t rgb) {
    gw_set_color(static_cast<int>(rgb >> 16 & 0xFF), static_cast<int>(rgb >> 8 & 0xFF), static_cast<int>(rgb & 0xFF));
}

// Fills the canvas pixels of columns left..right and rows top..bottom
// (rows counted from the top, both ends included).
void fill_pixels(int left, int top, int right, int bottom) {
    gw_box(left, CANVAS_SIZE - bottom, right, CANVAS_SIZE - top);
}

// A 3 x 5 font for time labels: five rows of three bits, top row first.
struct glyph {
    char c;
    unsigned char rows[5];
};
constexpr glyph FONT[] = {
    {'0', {7, 5, 5, 5, 7}}, {'1', {2, 6, 2, 2, 7}}, {'2', {7, 1, 7, 4, 7}}, {'3', {7, 1, 7, 1, 7}},
    {'4', {5, 5, 7, 1, 1}}, {'5', {7, 4, 7, 1, 7}}, {'6', {7, 4, 7, 5, 7}}, {'7', {7, 1, 1, 1, 1}},
    {'8', {7, 5, 7, 5, 7}}, {'9', {7, 5, 7, 1, 7}}, {'.', {0, 0, 0, 0, 2}}, {'-', {0, 0, 7, 0, 0}},
    {'+', {0, 2, 7, 2, 0}}, {'e', {2, 5, 7, 4, 3}}, {'t', {2, 7, 2, 2, 3}}, {'=', {0, 7, 0, 7, 0}},
    {'i', {2, 0, 2, 2, 2}}, {'n', {0, 6, 5, 5, 5}}, {'f', {3, 4, 6, 4, 4}}, {'a', {0, 3, 5, 5, 3}},
    {' ', {0, 0, 0, 0, 0}},
};
constexpr int FONT_SCALE = 3;                    // canvas pixels per font pixel
constexpr int GLYPH_ADVANCE = 4 * FONT_SCALE;    // three columns and a gap
constexpr int LABEL_MARGIN = 2 * FONT_SCALE;     // plate around the text
constexpr int LABEL_CORNER = 4;                  // plate's distance from the canvas corner

void draw_label(const std::string& text) {
    const int width = static_cast<int>(text.size()) * GLYPH_ADVANCE - FONT_SCALE + 2 * LABEL_MARGIN;
    const int height = 5 * FONT_SCALE + 2 * LABEL_MARGIN;
    set_colour(LABEL_PLATE);
    fill_pixels(LABEL_CORNER, LABEL_CORNER, LABEL_CORNER + width - 1, LABEL_CORNER + height - 1);
    set_colour(LABEL_INK);
    int x = LABEL_CORNER + LABEL_MARGIN;
    const int y = LABEL_CORNER + LABEL_MARGIN;
    for (char c : text) {
        const glyph* shape = std::find_if(std::begin(FONT), std::end(FONT), [c](const glyph& g) { return g.c == c; });
        if (shape != std::end(FONT))
            for (int row = 0; row < 5; ++row)
                for (int column = 0; column < 3; ++column)
                    if (shape->rows[row] >> (2 - column) & 1)
                        fill_pixels(x + column * FONT_SCALE, y + row * FONT_SCALE, x + column * FONT_SCALE + FONT_SCALE - 1,
                                    y + row * FONT_SCALE + FONT_SCALE - 1);
        x += GLYPH_ADVANCE;
    }
}

}  // namespace

int grey_level(const frame_store& store, std::size_t p) {
    double shade_sum = 0.0;
    const int count = store.count(p);
    for (int l = 1; l <= count; ++l) shade_sum = std::pow(store.value(p, l), 4.0) + shade_sum;
    return gw_truncate(GREY_FULL * shade_sum);
}

std::uint32_t grain_colour(std::int32_t id) {
    // splitmix64 of the id: neighbouring ids get unrelated colours.
    std::uint64_t z = static_cast<std::uint64_t>(static_cast<std::uint32_t>(id)) + 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    constexpr std::uint32_t LOW = 80;
    std::uint32_t rgb = 0;
    for (int channel = 0; channel < 3; ++channel)
        rgb = rgb << 8 | (LOW + static_cast<std::uint32_t>(z >> (8 * channel) & 0xFF) * (255 - LOW) / 255);
    return rgb;
}

std::string time_label(double time) {
    char text[40];
    std::snprintf(text, sizeof text, "t = %g", time);
    return text;
}

picture_axes default_axes(const grid_size& grid) {
    const int sizes[3] = {grid.nx, grid.ny, grid.nz};
    const int unit_axes = (sizes[0] == 1) + (sizes[1] == 1) + (sizes[2] == 1);
    if (unit_axes == 1 && sizes[0] == 1) return slice_axes(0);
    if (unit_axes == 1 && sizes[1] == 1) return slice_axes(1);
    return slice_axes(2);
}

picture_axes slice_axes(int axis) {
    if (axis == 0) return {1, 2, 0};
    if (axis == 1) return {0, 2, 1};
    return {0, 1, 2};
}

// The grey levels are made when a frame is first prepared: those of every
// slice when a screen shows them one after another, else those of slice 0
// alone. A requested picture keeps only its slice's colours.
slice_renderer::slice_renderer(grid_size grid, picture_options options)
    : grid_(grid),
      options_(options),
      axes_(options.requested && options.slice_axis >= 0 ? slice_axes(options.slice_axis) : default_axes(grid)),
      extent_{grid.nx, grid.ny, grid.nz} {}

slice_renderer::~slice_renderer() = default;

int slice_renderer::cell_pixel_centre(int index) const {
    return HORIZONTAL.to_pixel(model_centre(index, extent_[axes_.across]));
}

int slice_renderer::cell_half_box() const { return half_box(HORIZONTAL, extent_[axes_.across]); }

void slice_renderer::begin_frame(double time) {
    time_ = time;
    if (options_.requested) {
        const std::size_t cells =
            static_cast<std::size_t>(extent_[axes_.across]) * static_cast<std::size_t>(extent_[axes_.up]);
        colour_of_.resize(cells);
        if (options_.colour == picture_colour::grains) grain_of_.resize(cells);
    }
}

void slice_renderer::prepare_slab(const frame_store& store) {
    if (options_.requested)
        prepare_slice(store);
    else
        prepare_default(store);
}

void slice_renderer::end_frame() {
    if (options_.requested && options_.colour == picture_colour::grains) colour_grains();
}

void slice_renderer::draw() {
    if (options_.requested)
        draw_slice();
    else
        draw_default();
}

// When no screen shows the slices one after another, only the last one
// (slice 0 again) is drawn: the picture it leaves is the same.
int slice_renderer::slices_kept() const { return gw_drawing_is_watched() ? extent_[axes_.walk] : 1; }

void slice_renderer::keep_grey_levels(std::size_t levels) {
    if (grey_levels_ < levels) {
        grey_of_.reset(new std::int32_t[levels]);
        grey_levels_ = levels;
    }
}

void slice_renderer::prepare_default(const frame_store& store) {
    const int walked = slices_kept();
    keep_grey_levels(static_cast<std::size_t>(walked) * static_cast<std::size_t>(extent_[axes_.across]) *
                     static_cast<std::size_t>(extent_[axes_.up]));
    grey_job job{&store, axes_, extent_[axes_.across], extent_[axes_.up], grey_of_.get(), walked};
    shared_pool().run(job.across, grey_line, &job);
}

std::size_t slice_renderer::cell_count() const {
    const std::size_t slice =
        static_cast<std::size_t>(extent_[axes_.across]) * static_cast<std::size_t>(extent_[axes_.up]);
    return options_.requested ? slice : static_cast<std::size_t>(slices_kept()) * slice;
}

std::vector<std::int64_t> slice_renderer::prepared_cells(const frame_store* slab) const {
    std::vector<std::int64_t> codes(cell_count(), 0);
    if (slab == nullptr) return codes;
    const int across = extent_[axes_.across];
    const int up = extent_[axes_.up];
    const int walked = options_.requested ? 1 : slices_kept();
    const grey_job layout{nullptr, axes_, across, up, nullptr, 0};
    const bool grains = options_.colour == picture_colour::grains;
    for (int s = 0; s < walked; ++s)
        for (int a = 0; a < across; ++a)
            for (int u = 0; u < up; ++u) {
                const int slice = options_.requested && options_.slice_axis >= 0 ? options_.slice_index : s;
                if (!holds(*slab, point_at(grid_, axes_, a, u, slice))) continue;
                const std::size_t cell = grey_index(layout, a, u, s);
                if (!options_.requested)
                    codes[cell] = code_of(grey_of_[cell]);
                else if (grains)
                    codes[cell] = code_of(grain_of_[cell]);
                else
                    codes[cell] = static_cast<std::int64_t>(colour_of_[cell]) + 1;
            }
    return codes;
}

void slice_renderer::merge_cells(std::span<const std::int64_t> codes) {
    if (!options_.requested) keep_grey_levels(codes.size());
    const bool grains = options_.colour == picture_colour::grains;
    for (std::size_t cell = 0; cell < codes.size(); ++cell) {
        const std::int64_t code = codes[cell];
        if (code == 0) continue;
        if (!options_.requested)
            grey_of_[cell] = static_cast<std::int32_t>(value_of(code));
        else if (grains)
            grain_of_[cell] = value_of(code);
        else
            colour_of_[cell] = static_cast<std::uint32_t>(code - 1);
    }
}

void slice_renderer::draw_default() {
    const int across = extent_[axes_.across];
    const int up = extent_[axes_.up];
    const int walk = extent_[axes_.walk];
    // Each slice covers every pixel of the canvas.
    const int first_slice = gw_drawing_is_watched() ? 0 : walk;
    const grey_job layout{nullptr, axes_, across, up, nullptr, 0};
    const int half_width = half_box(HORIZONTAL, across);
    const int half_height = half_box(VERTICAL, up);
    for (int s = first_slice; s <= walk; ++s) {
        for (int a = 0; a <= across; ++a) {
            const int px = HORIZONTAL.to_pixel(model_centre(a, across));
            for (int u = 0; u <= up; ++u) {
                const int py = VERTICAL.to_pixel(model_centre(u, up));
                const int grey = grey_of_[grey_index(layout, wrap(a, across), wrap(u, up), wrap(s, walk))];
                gw_set_color(grey, grey, grey);
                gw_box(px - half_width, py - half_height, px + half_width, py + half_height);
            }
        }
        gw_flush();
    }
}

void slice_renderer::prepare_slice(const frame_store& store) {
    const int across = extent_[axes_.across];
    const int up = extent_[axes_.up];
    const int s = options_.slice_axis >= 0 ? options_.slice_index : 0;
    const bool grey = options_.colour == picture_colour::grey;
    for (int a = 0; a < across; ++a)
        for (int u = 0; u < up; ++u) {
            const std::size_t p = point_at(grid_, axes_, a, u, s);
            if (!holds(store, p)) continue;
            const std::size_t cell = static_cast<std::size_t>(a) * static_cast<std::size_t>(up) + u;
            if (grey)
                colour_of_[cell] = grey_colour(grey_level(store, p));
            else
                grain_of_[cell] = grain_at(store, p);
        }
}

// A cell whose right or upper neighbour (across the periodic edge too)
// belongs to another grain is boundary: one dark cell between grains.
void slice_renderer::colour_grains() {
    const int across = extent_[axes_.across];
    const int up = extent_[axes_.up];
    auto cell = [up](int a, int u) { return static_cast<std::size_t>(a) * static_cast<std::size_t>(up) + u; };
    for (int a = 0; a < across; ++a)
        for (int u = 0; u < up; ++u) {
            const std::int64_t g = grain_of_[cell(a, u)];
            const bool boundary = grain_of_[cell((a + 1) % across, u)] != g || grain_of_[cell(a, (u + 1) % up)] != g;
            colour_of_[cell(a, u)] = g == NONE    ? NO_GRAIN_COLOUR
                                     : boundary ? BOUNDARY_COLOUR
                                                : grain_colour(static_cast<std::int32_t>(g));
        }
}

// Square cells: the longer side of the slice spans the canvas, the other
// is centred. Cell a covers the columns from a 400 / n to (a + 1) 400 / n
// (whole pixels, the far end left out), so cells meet without overlap; a
// slice of more than 400 cells shows the cells that get a column.
void slice_renderer::draw_slice() {
    const int across = extent_[axes_.across];
    const int up = extent_[axes_.up];
    const long long longer = std::max(across, up);
    auto edge = [longer](long long index) { return static_cast<int>(index * CANVAS_SIZE / longer); };
    const int left = (CANVAS_SIZE - edge(across)) / 2;
    const int bottom = (CANVAS_SIZE - edge(up)) / 2;  // empty rows below the picture
    set_colour(BACKGROUND);
    fill_pixels(0, 0, CANVAS_SIZE - 1, CANVAS_SIZE - 1);
    for (int a = 0; a < across; ++a) {
        const int first_column = left + edge(a);
        const int last_column = left + edge(a + 1) - 1;
        if (last_column < first_column) continue;
        for (int u = 0; u < up; ++u) {
            // Upwards: the lowest row of the picture is cell 0.
            const int lowest_row = CANVAS_SIZE - 1 - bottom - edge(u);
            const int highest_row = CANVAS_SIZE - bottom - edge(u + 1);
            if (highest_row > lowest_row) continue;
            set_colour(colour_of_[static_cast<std::size_t>(a) * static_cast<std::size_t>(up) + u]);
            fill_pixels(first_column, highest_row, last_column, lowest_row);
        }
    }
    if (options_.label) draw_label(time_label(time_));
    gw_flush();
}
