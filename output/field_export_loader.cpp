// The program's side of field_export: every call goes to the export module,
// loaded by the first open(). Before a successful load nothing can be open,
// so the calls that need an open export do nothing then.
#include "output/field_export.h"

#include "core/messages.h"
#include "output/export_module.h"
#include "platform/module_loader.h"

namespace {

const export_program_services services = {cannot, cannot_errno};

struct loaded_module {
    const export_module* module = nullptr;
    std::string error;
};

// Loaded on first use, once.
const loaded_module& export_module_loaded() {
    static const loaded_module loaded = [] {
        loaded_module result;
        const auto entry = reinterpret_cast<export_module_entry>(
            pf_load_module_entry(pf_module_places(EXPORT_MODULE_FILE), EXPORT_MODULE_ENTRY, "export", result.error));
        if (entry != nullptr) result.module = entry(&services);
        if (entry != nullptr && result.module == nullptr) result.error = "cannot start the export module";
        return result;
    }();
    return loaded;
}

// Set by the first open() that found the module.
bool module_loaded = false;

}  // namespace

bool load_export_module(std::string& error) {
    const loaded_module& loaded = export_module_loaded();
    if (loaded.module == nullptr) error = loaded.error;
    return loaded.module != nullptr;
}

field_export::field_export() = default;

field_export::~field_export() { abandon(); }

bool field_export::open(const std::string& path, const export_description& description, std::string& error) {
    const loaded_module& loaded = export_module_loaded();
    if (loaded.module == nullptr) {
        error = loaded.error;
        return false;
    }
    module_loaded = true;
    return loaded.module->open(*this, path, description, error);
}

bool field_export::write_frame(std::uint64_t frame_number, double time, const double* sum_sq,
                               const std::int32_t* grain_id, const std::uint8_t* entries, std::string& error) {
    if (!module_loaded) return true;
    return export_module_loaded().module->write_frame(*this, frame_number, time, sum_sq, grain_id, entries, error);
}

bool field_export::finish(std::string& error) {
    if (!module_loaded) return true;
    return export_module_loaded().module->finish(*this, error);
}

void field_export::abandon() {
    if (module_loaded) export_module_loaded().module->abandon(*this);
}

std::string field_export::xdmf_path_for(const std::string& path) {
    const loaded_module& loaded = export_module_loaded();
    if (loaded.module == nullptr) return "";
    module_loaded = true;
    return loaded.module->xdmf_path_for(path);
}
