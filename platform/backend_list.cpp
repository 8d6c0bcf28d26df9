// The lists of candidate backends: the one place of the core that knows
// which backends exist. Everything else reaches a backend through its table.
#include "core/messages.h"
#include "platform/backends/headless.h"
#include "platform/module_loader.h"
#include "platform/window.h"

#include <string>

namespace {

const pf_core_services core_services = {
    pf_notify_close, pf_notify_key, pf_notify_expose, pf_notify_other, pf_serve_modal,
    pf_wait_interrupted,
};

// The screen module, found where every module is (platform/module_loader.h).
// Without one the program runs on the offscreen backend; one that is there
// but cannot be loaded is said, then the same.
const pf_backend* load_screen_module() {
    std::string error;
    bool absent = false;
    const auto entry = reinterpret_cast<pf_screen_module_entry>(pf_load_module_entry(
        pf_module_places(PF_SCREEN_MODULE_FILE), PF_SCREEN_MODULE_ENTRY, "screen", error, &absent));
    const pf_backend* backend = entry != nullptr ? entry(&core_services) : nullptr;
    if (entry != nullptr && backend == nullptr) error = "cannot start the screen module";
    if (backend == nullptr && !absent) report_warning(error);
    return backend;
}

}  // namespace

const pf_backend* const* pf_default_backends(int* count) {
    static const pf_backend* order[2];
    static int backends = 0;
    if (backends == 0) {
        if (const pf_backend* screen = load_screen_module()) order[backends++] = screen;
        order[backends++] = &pf_backend_headless;
    }
    *count = backends;
    return order;
}

const pf_backend* pf_offscreen_backend() { return &pf_backend_headless; }
