/*
 * Checks the requested block against the pixels, then passes the encoding to a module that is
 * loaded on first need. Every route, early loading included, goes through png_module_or_null(), so
 * they share one load and one error text.
 */
#include "platform/png_encoder.h"

#include "platform/module_loader.h"
#include "platform/png_module.h"

namespace {

// The PNG module, loaded once; null with the reason when it cannot be.
const pf_png_module* png_module_or_null(std::string& error) {
    // Declared before module, whose initialiser writes to it. Both are set once, so a failed load
    // is remembered and not tried again.
    static std::string load_error;
    static const pf_png_module* const module = [] {
        const auto entry = reinterpret_cast<pf_png_module_entry>(
            pf_load_module_entry(pf_module_places(PF_PNG_MODULE_FILE), PF_PNG_MODULE_ENTRY, "PNG", load_error));
        return entry != nullptr ? entry() : nullptr;
    }();
    // The text is empty when the module loaded but its entry function returned null.
    if (module == nullptr) error = load_error.empty() ? "cannot start the PNG module" : load_error;
    return module;
}

}  // namespace

bool pf_load_png_module(std::string& error) { return png_module_or_null(error) != nullptr; }

bool pf_encode_png(const pf_pixels& pixels, int width, int height, std::string& png, std::string& reason) {
    png.clear();
    // The module reads the block without checking bounds, so oversized requests must stop here.
    if (pixels.data == nullptr || width < 1 || height < 1 || width > pixels.width || height > pixels.height) {
        reason = "no pixels of that size to save";
        return false;
    }
    const pf_png_module* module = png_module_or_null(reason);
    if (module == nullptr) return false;
    return module->encode(png, pixels, width, height, reason);
}

bool pf_encode_surface_png(const pf_surface* surface, int width, int height, std::string& png, std::string& reason) {
    return pf_encode_png(pf_surface_pixels(surface), width, height, png, reason);
}
