// The boundary between the program and the export module
// (gv_export_module.so), which alone links the HDF5 library. The module
// writes the HDF5 file (output/export_module.cpp) into a file the program
// has made and keeps open (output/field_export.cpp, which also writes the
// XDMF description and puts both in place). The program loads it on the
// first export, so that a run without one never loads HDF5. Both sides are
// built from the same headers by the same compiler, so objects and strings
// pass between them as they are.
#pragma once

#include <cstdint>
#include <string>

#include "output/field_export.h"

// One open HDF5 file of the module.
struct export_hdf5_file;

struct export_module {
    // Creates the HDF5 file in the program's open file `fd` (the module
    // writes to that descriptor only, never opening a file by name) and
    // writes the root attributes. Null with the reason (no path in it) on
    // failure, everything closed.
    export_hdf5_file* (*create)(int fd, const std::string& name, const export_description& description,
                                std::string& reason);
    // Writes the group `group` of one frame (the shared geometry first, with
    // the first frame); false with the reason.
    bool (*write_frame)(export_hdf5_file* file, const std::string& group, std::uint64_t frame_number, double time,
                        const double* sum_sq, const std::int32_t* grain_id, const std::uint8_t* entries,
                        std::string& reason);
    // Closes the file and every object of it, whatever happened before;
    // false with the reason when the last writes failed. The object is gone
    // either way.
    bool (*close)(export_hdf5_file* file, std::string& reason);
};

using export_module_entry = const export_module* (*)();
inline constexpr const char EXPORT_MODULE_ENTRY[] = "gv_export_module";
inline constexpr const char EXPORT_MODULE_FILE[] = "gv_export_module.so";
