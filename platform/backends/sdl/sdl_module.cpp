// The SDL backend as a loadable module: its notifications go to the core
// through the table the core hands over when it loads the module.
#include "platform/backends/sdl/sdl_backend.h"

namespace {

const pf_core_services* core = nullptr;

}  // namespace

void pf_notify_close(pf_window* window) { core->notify_close(window); }
void pf_notify_key(pf_window* window, int key, bool system_key) { core->notify_key(window, key, system_key); }
void pf_notify_expose(pf_window* window) { core->notify_expose(window); }
void pf_notify_other(pf_window* window) { core->notify_other(window); }
void pf_serve_modal() { core->serve_modal(); }
bool pf_wait_interrupted() { return core->wait_interrupted(); }

extern "C" __attribute__((visibility("default"))) const pf_backend* pf_screen_backend(
    const pf_core_services* services) {
    core = services;
    return &pf_backend_sdl;
}
