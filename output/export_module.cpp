// The export module: field_export as written in output/field_export.cpp,
// built with HDF5 into a module of its own. Its messages are worded by the
// program, through the table the program hands over on loading it.
#include "output/export_module.h"

#include "core/messages.h"

namespace {

const export_program_services* program = nullptr;

const export_module table = {
    [](field_export& out, const std::string& path, const export_description& description, std::string& error) {
        return out.open(path, description, error);
    },
    [](field_export& out, std::uint64_t frame_number, double time, const double* sum_sq, const std::int32_t* grain_id,
       const std::uint8_t* entries,
       std::string& error) { return out.write_frame(frame_number, time, sum_sq, grain_id, entries, error); },
    [](field_export& out, std::string& error) { return out.finish(error); },
    [](field_export& out) { out.abandon(); },
    field_export::xdmf_path_for,
};

}  // namespace

std::string cannot(const char* verb, const std::string& path, const std::string& reason) {
    return program->cannot(verb, path, reason);
}

std::string cannot_errno(const char* verb, const std::string& path, int error_number) {
    return program->cannot_errno(verb, path, error_number);
}

extern "C" __attribute__((visibility("default"))) const export_module* gv_export_module(
    const export_program_services* services) {
    program = services;
    return &table;
}
