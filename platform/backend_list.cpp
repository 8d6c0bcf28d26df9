// The lists of candidate backends: the one place of the core that knows
// which backends exist. Everything else reaches a backend through its table.
#include "platform/backends/headless.h"
#include "platform/system.h"
#include "platform/window.h"

#include <dlfcn.h>
#include <string>

namespace {

const pf_core_services core_services = {
    pf_notify_close, pf_notify_key, pf_notify_expose, pf_notify_other, pf_serve_modal,
};

// Where the screen module may be, relative to the running program: next to
// it (the build tree, where the program and the module share a directory),
// then ../lib/grainview/ beside its directory (an installed bin/ and lib/).
// A build also names its own output directory, so that programs built
// elsewhere in the tree (tests, benchmarks) find the module too. Nothing
// comes from the environment or the working directory.
constexpr const char* INSTALLED_MODULE_DIR = "../lib/grainview/";

const pf_backend* try_module(const std::string& place) {
    void* module = dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return nullptr;
    const auto entry = reinterpret_cast<pf_screen_module_entry>(dlsym(module, PF_SCREEN_MODULE_ENTRY));
    if (const pf_backend* backend = entry ? entry(&core_services) : nullptr) return backend;
    dlclose(module);
    return nullptr;
}

const pf_backend* load_screen_module() {
    char exe[4096];
    if (pf_executable_path(exe, sizeof exe) > 0) {
        const std::string path(exe);
        const std::string directory = path.substr(0, path.rfind('/') + 1);
        if (const pf_backend* backend = try_module(directory + PF_SCREEN_MODULE_FILE)) return backend;
        if (const pf_backend* backend = try_module(directory + INSTALLED_MODULE_DIR + PF_SCREEN_MODULE_FILE))
            return backend;
    }
#ifdef GRAINVIEW_SCREEN_MODULE_DIR
    return try_module(std::string(GRAINVIEW_SCREEN_MODULE_DIR) + "/" + PF_SCREEN_MODULE_FILE);
#else
    return nullptr;
#endif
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
