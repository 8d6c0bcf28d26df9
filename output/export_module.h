// The boundary between the program and the export module
// (gv_export_module.so), which alone links the HDF5 library. The module
// holds the export itself (output/field_export.cpp); the program's
// field_export forwards its calls to it (output/field_export_loader.cpp),
// loading it on the first open(), so that a run without an export never
// loads HDF5. Both sides are built from the same headers by the same
// compiler, so objects and strings pass between them as they are.
#pragma once

#include <cstdint>
#include <string>

#include "output/field_export.h"

// What the module takes from the program: the wording of its messages.
struct export_program_services {
    std::string (*cannot)(const char* verb, const std::string& path, const std::string& reason);
    std::string (*cannot_errno)(const char* verb, const std::string& path, int error_number);
};

// field_export's operations, run by the module on the program's object.
struct export_module {
    bool (*open)(field_export& out, const std::string& path, const export_description& description, std::string& error);
    bool (*write_frame)(field_export& out, std::uint64_t frame_number, double time, const double* sum_sq,
                        const std::int32_t* grain_id, const std::uint8_t* entries, std::string& error);
    bool (*finish)(field_export& out, std::string& error);
    void (*abandon)(field_export& out);
    std::string (*xdmf_path_for)(const std::string& path);
};

using export_module_entry = const export_module* (*)(const export_program_services* program);
inline constexpr const char EXPORT_MODULE_ENTRY[] = "gv_export_module";
inline constexpr const char EXPORT_MODULE_FILE[] = "gv_export_module.so";
