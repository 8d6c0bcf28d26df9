// The slice renderer: draws a frame through the gw_ layer.
//
// The default picture is the specified one: grey cells, one slice of the
// walked axis after another (the last shows index 0 again), stretched over
// the whole canvas. Pictures asked for with picture_options show one slice,
// keep the grid's aspect ratio, clamp grey levels to 255, and can colour
// grains and carry a time label.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/frame_store.h"

enum class picture_colour { grey, grains };

struct picture_options {
    bool requested = false;  // any option below given
    int slice_axis = -1;     // 0 i, 1 j, 2 k; -1: the plane of a 2D grid, else k
    int slice_index = 0;
    picture_colour colour = picture_colour::grey;
    bool label = false;  // the frame time in the top left corner
};

// The axes of a picture: `across` to the right, `up` upwards, and the one
// its slices are taken along.
struct picture_axes {
    int across;
    int up;
    int walk;
};

// The default picture's axes: i across, j up, slices along k; on a 2D grid
// (exactly one axis of length 1) the slices are taken along that axis, so
// the picture is the grid's plane.
picture_axes default_axes(const grid_size& grid);
// The axes of a requested slice along `axis`: the other two in order.
picture_axes slice_axes(int axis);

class slice_renderer {
public:
    explicit slice_renderer(grid_size grid, picture_options options = {});
    ~slice_renderer();
    slice_renderer(const slice_renderer&) = delete;
    slice_renderer& operator=(const slice_renderer&) = delete;

    // prepare() takes from the store what the picture needs, so that draw()
    // can draw it after the store holds another frame; render() is both.
    void prepare(const frame_store& store) {
        begin_frame(store.frame_time);
        prepare_slab(store);
        end_frame();
    }
    // The same for a frame that comes slab after slab: begin_frame, then
    // prepare_slab for each slab in the store (in any order), then
    // end_frame. The picture is the one prepare() makes of the whole frame.
    void begin_frame(double time);
    void prepare_slab(const frame_store& store);
    void end_frame();
    void draw();
    void render(const frame_store& store) {
        prepare(store);
        draw();
    }

    // A frame prepared in parts, by processes that each hold some of its
    // points: after begin_frame and prepare_slab of its slab, each part's
    // prepared_cells() codes the cells that slab set as positive numbers
    // and the others as 0 (cell_count() of them). The greatest code of each
    // cell over all parts, given to merge_cells() before end_frame, makes
    // the picture prepare() makes of the whole frame.
    std::size_t cell_count() const;
    std::vector<std::int64_t> prepared_cells(const frame_store* slab) const;
    void merge_cells(std::span<const std::int64_t> codes);

    // Geometry of the default picture's cells: the pixel centre of index
    // 0 ... n along the horizontal axis, and half the width of a cell's box
    // in pixels. The vertical axis holds its cells the same way.
    int cell_pixel_centre(int index) const;
    int cell_half_box() const;

private:
    int slices_kept() const;
    void keep_grey_levels(std::size_t levels);
    void prepare_default(const frame_store& store);
    void prepare_slice(const frame_store& store);
    void draw_default();
    void draw_slice();
    void colour_grains();

    grid_size grid_;
    picture_options options_;
    picture_axes axes_;
    int extent_[3];  // the grid's sizes by axis
    std::unique_ptr<std::int32_t[]> grey_of_;  // default: grey level of every point drawn, slice after slice
    std::size_t grey_levels_ = 0;              // its size: every slice's when a screen shows them, else one's
    std::vector<std::uint32_t> colour_of_;     // requested: the slice's colours, 0xRRGGBB, across slowest
    std::vector<std::int64_t> grain_of_;       // coloured by grain: each cell's grain, as colour_of_
    double time_ = 0.0;
};

// The grey level of point p: the integer part of 255 times the sum of the
// fourth powers of its values (not clamped; only the low 8 bits show).
int grey_level(const frame_store& store, std::size_t p);

// The colour of a grain in pictures coloured by grain, 0xRRGGBB: fixed for
// an id, each channel at least 80 so that boundaries stand out.
std::uint32_t grain_colour(std::int32_t id);

// The label of a frame time: "t = 60".
std::string time_label(double time);
