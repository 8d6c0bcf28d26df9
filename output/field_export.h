// The 3D fields of a run for visualisation: one HDF5 file with a group per
// exported frame, and next to it an XDMF description that visualisation
// programs open with a time slider.
//
// Both files are written under temporary names made exclusively in the
// target directory and renamed into place by finish(), so a failed or
// abandoned export never leaves a partial file under the final names.
//
// The export runs in the export module (output/export_module.h), which the
// first open() loads; if it cannot be loaded, open() fails with
// "cannot load the export module 'PATH': reason".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/frame_store.h"

struct export_description {
    grid_size grid;
    // Cell data on a lattice of (NX+1)(NY+1)(NZ+1) corners, one voxel per
    // point, instead of point data at the points.
    bool cell_centred = false;
    std::vector<std::string> source_files;  // the frame files read
    std::string program_version;
    std::string options;  // the options of the run, as text
    double spacing = 1.0;  // between neighbouring points, in the run's length unit
};

// Loads the export module now, as the first open() would, so that a run
// with an export fails at its start; false with the one-line reason when it
// cannot be loaded.
bool load_export_module(std::string& error);

class field_export {
public:
    field_export();
    ~field_export();  // abandons an export that was not finished
    field_export(const field_export&) = delete;
    field_export& operator=(const field_export&) = delete;

    // Creates the HDF5 file (under a temporary name) and writes the root
    // attributes and the shared geometry. On failure `error` holds one line.
    bool open(const std::string& path, const export_description& description, std::string& error);
    bool is_open() const { return file_ >= 0; }
    const grid_size& grid() const { return grid_; }
    const std::string& path() const { return path_; }

    // Writes the group of one frame: its time (in the run's time unit) and
    // the three point fields in frame-file order (i slowest, k fastest),
    // each grid.points() long.
    bool write_frame(std::uint64_t frame_number, double time, const double* sum_sq, const std::int32_t* grain_id,
                     const std::uint8_t* entries, std::string& error);

    // Closes the HDF5 file, writes the XDMF description and moves both to
    // their final names.
    bool finish(std::string& error);

    // Removes the temporary files; nothing appears under the final names.
    void abandon();

    // FILE.xmf for FILE.h5 (any other name: the name with .xmf added); empty
    // when the export module cannot be loaded.
    static std::string xdmf_path_for(const std::string& path);

private:
    struct frame_entry {
        std::string group;
        double time;
    };
    bool fail(std::string& error);
    bool write_xdmf(std::string& error);

    std::string path_;
    std::string temp_path_;
    std::string xdmf_temp_path_;
    grid_size grid_{};
    bool cell_centred_ = false;
    double spacing_ = 1.0;
    long long file_ = -1;  // hid_t
    std::vector<frame_entry> frames_;
};
