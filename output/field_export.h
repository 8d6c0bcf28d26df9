// The 3D fields of a run for visualisation: one HDF5 file with a group per
// exported frame, and next to it an XDMF description that visualisation
// programs open with a time slider.
//
// Both files are output files (output/output_file.h): written to temporary
// files kept open in the target directory and put in place by
// put_in_place() once both are whole, so a failed or abandoned export
// leaves the final names as they were.
//
// The HDF5 file is written by the export module (output/export_module.h),
// which the first open() loads; if it cannot be loaded, open() fails with
// "cannot load the export module 'PATH': reason".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/frame_store.h"
#include "output/output_file.h"

struct export_description {
    grid_size grid;
    // Cell data on a lattice of (NX+1)(NY+1)(NZ+1) corners, one voxel per
    // point, instead of point data at the points.
    bool cell_centred = false;
    std::vector<std::string> source_files;  // the frame files read
    std::string program_version;
    std::string options;  // the options of the run, as text
    double spacing = 1.0;  // between neighbouring points, in the run's length unit
    // Runs task(context, t) for t in [0, tasks) on the program's threads
    // (the field's chunks are compressed so); null runs them in turn.
    void (*run_tasks)(int tasks, void (*task)(void* context, int t), void* context) = nullptr;
};

struct export_hdf5_file;

// Loads the export module now, as the first open() would, so that a run
// with an export fails at its start; false with the one-line reason when it
// cannot be loaded.
bool load_export_module(std::string& error);

class field_export {
public:
    field_export() = default;
    ~field_export();  // abandons an export that was not put in place
    field_export(const field_export&) = delete;
    field_export& operator=(const field_export&) = delete;

    // Checks both final names, makes both temporary files and writes the
    // root attributes; the geometry follows with the first frame. On
    // failure `error` holds one line.
    bool open(const std::string& path, const export_description& description, std::string& error);
    bool is_open() const { return hdf5_ != nullptr || finished_; }
    const grid_size& grid() const { return grid_; }
    const std::string& path() const { return path_; }

    // Writes the group of one frame: its time (in the run's time unit) and
    // the three point fields in frame-file order (i slowest, k fastest),
    // each grid.points() long.
    bool write_frame(std::uint64_t frame_number, double time, const double* sum_sq, const std::int32_t* grain_id,
                     const std::uint8_t* entries, std::string& error);

    // Closes the HDF5 file, writes the XDMF description and flushes both.
    bool finish(std::string& error);
    // Moves both to their final names (after finish).
    bool put_in_place(std::string& error);

    // Closes everything and drops the temporary files.
    void abandon();

    // FILE.xmf for FILE.h5 (any other name: the name with .xmf added).
    static std::string xdmf_path_for(const std::string& path);

private:
    struct frame_entry {
        std::string group;
        double time;
    };
    bool fail(const std::string& path, const std::string& reason, std::string& error);

    std::string path_;
    grid_size grid_{};
    bool cell_centred_ = false;
    output_file h5_;
    output_file xmf_;
    export_hdf5_file* hdf5_ = nullptr;
    bool finished_ = false;
    std::vector<frame_entry> frames_;
};
