// The backend for running without a display: windows exist only as the
// core's pixels, the prompt answers yes, and waiting with nothing pending
// asks the window to close, so that a hold on the window ends by itself.
#include "platform/backends/headless.h"

namespace {

constexpr int MAX_NATIVE_WINDOWS = 8;

struct headless_window {
    pf_window* owner;
    bool used;
};

headless_window natives[MAX_NATIVE_WINDOWS];

bool open_display() { return true; }
void close_display() {
    for (auto& native : natives) native.used = false;
}
int no_decoration() { return 0; }

void* create_window(pf_window* owner, const pf_native_window_desc*) {
    for (auto& native : natives) {
        if (native.used) continue;
        native = {owner, true};
        return &native;
    }
    return nullptr;
}

void destroy_window(void* native) { static_cast<headless_window*>(native)->used = false; }
void ignore_window(void*) {}
void ignore_pixels(void*, const std::uint32_t*, int, int, int, bool) {}

void pump_events(bool wait) {
    if (!wait) return;
    for (auto& native : natives) {
        if (!native.used) continue;
        pf_notify_close(native.owner);
        return;
    }
}

pf_answer prompt(void*, const char*, const char*) { return pf_answer::yes; }

}  // namespace

const pf_backend pf_backend_headless = {
    "headless",    false,          false,         open_display,  close_display, no_decoration, no_decoration,
    create_window, destroy_window, ignore_window, ignore_window, ignore_pixels, pump_events,   prompt,
};
