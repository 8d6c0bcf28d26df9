// Display backend on SDL2: windows whose client area is the core's pixels,
// native events turned into the core's notifications, and the modal prompt.
//
// Windows are created with their client size directly (SDL sizes the client
// area and leaves decoration to the window manager), so the decoration sizes
// reported to the core are 0 and the core's client size is the size asked for.
#include "platform/backends/sdl/sdl_backend.h"
#include "platform/backends/sdl/sdl_prompt.h"
#include "platform/backends/sdl/sdl_window.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <SDL_ttf.h>
#if defined(SDL_VIDEO_DRIVER_X11)
#include <X11/Xproto.h>
#include <X11/Xutil.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace gv_sdl {
namespace {

constexpr int MAX_WINDOWS = 8;

// Between two presents of a window that is being drawn on: 50 pictures a
// second look continuous, and a present (under a millisecond for 400 x 400)
// then costs a few per cent of the drawing time.
constexpr Uint64 PRESENT_INTERVAL_MS = 20;

// The clock is read only every so many pixel changes, so that a change
// costs a counter increment; at about a hundred nanoseconds per drawing
// call this still reads it every few tens of microseconds.
constexpr unsigned CHANGES_PER_CLOCK_CHECK = 256;

// Upper bound of one wait for events, so that a failing wait cannot spin.
constexpr int WAIT_SLICE_MS = 100;

native_window windows[MAX_WINDOWS];
bool ttf_started = false;

native_window* free_slot() {
    for (native_window& w : windows)
        if (w.window == nullptr) return &w;
    return nullptr;
}

bool is_shown(const native_window* w) { return (SDL_GetWindowFlags(w->window) & SDL_WINDOW_SHOWN) != 0; }

// Copies rows of 0x00BBGGRR pixels into a 32-bit destination whose red sits
// in bits 16-23 (the usual X11 visual), swapping red and blue.
void copy_swapping_red_blue(const std::uint32_t* src, int src_stride, Uint8* dst, int dst_pitch, int cols, int rows,
                            std::uint32_t alpha) {
    for (int y = 0; y < rows; ++y) {
        const std::uint32_t* in = src + static_cast<std::size_t>(y) * src_stride;
        auto* out = reinterpret_cast<std::uint32_t*>(dst + static_cast<std::size_t>(y) * dst_pitch);
        for (int x = 0; x < cols; ++x) {
            const std::uint32_t p = in[x];
            out[x] = alpha | (p & 0x0000FF00u) | ((p & 0xFFu) << 16) | ((p >> 16) & 0xFFu);
        }
    }
}

void copy_rows(const std::uint32_t* src, int src_stride, Uint8* dst, int dst_pitch, int cols, int rows) {
    for (int y = 0; y < rows; ++y)
        std::memcpy(dst + static_cast<std::size_t>(y) * dst_pitch, src + static_cast<std::size_t>(y) * src_stride,
                    static_cast<std::size_t>(cols) * sizeof(std::uint32_t));
}

void copy_to_screen(const native_window* w, SDL_Surface* screen) {
    const int cols = std::min(w->width, screen->w);
    const int rows = std::min(w->height, screen->h);
    if (cols <= 0 || rows <= 0) return;
    auto* dst = static_cast<Uint8*>(screen->pixels);
    switch (screen->format->format) {
        case SDL_PIXELFORMAT_XRGB8888:
            copy_swapping_red_blue(w->pixels, w->stride, dst, screen->pitch, cols, rows, 0);
            break;
        case SDL_PIXELFORMAT_ARGB8888:
            copy_swapping_red_blue(w->pixels, w->stride, dst, screen->pitch, cols, rows, 0xFF000000u);
            break;
        case SDL_PIXELFORMAT_XBGR8888: copy_rows(w->pixels, w->stride, dst, screen->pitch, cols, rows); break;
        default:
            SDL_ConvertPixels(cols, rows, SDL_PIXELFORMAT_XBGR8888, w->pixels,
                              w->stride * static_cast<int>(sizeof(std::uint32_t)), screen->format->format, dst,
                              screen->pitch);
            break;
    }
}

void present_dirty_windows() {
    for (native_window& w : windows)
        if (w.window != nullptr && w.dirty) present(&w);
}

native_window* first_window() {
    for (native_window& w : windows)
        if (w.window != nullptr) return &w;
    return nullptr;
}

bool deliver_window_event(const SDL_WindowEvent& event) {
    native_window* w = find_window(event.windowID);
    if (w == nullptr) return false;
    switch (event.event) {
        case SDL_WINDOWEVENT_CLOSE: pf_notify_close(w->owner); return true;
        case SDL_WINDOWEVENT_EXPOSED: handle_expose(w); return true;
        default: pf_notify_other(w->owner); return true;
    }
}

bool deliver_key(const SDL_KeyboardEvent& event) {
    native_window* w = find_window(event.windowID);
    if (w == nullptr) return false;
    const bool system_key = (event.keysym.mod & KMOD_ALT) != 0 || event.keysym.sym == SDLK_F10;
    pf_notify_key(w->owner, static_cast<int>(event.keysym.sym), system_key);
    return true;
}

bool deliver_other(Uint32 window_id) {
    native_window* w = find_window(window_id);
    if (w == nullptr) return false;
    pf_notify_other(w->owner);
    return true;
}

// Turns one SDL event into at most one notification; true when one was made.
bool deliver(const SDL_Event& event) {
    switch (event.type) {
        case SDL_QUIT:
            if (native_window* w = first_window()) {
                pf_notify_close(w->owner);
                return true;
            }
            return false;
        case SDL_WINDOWEVENT: return deliver_window_event(event.window);
        case SDL_KEYDOWN: return deliver_key(event.key);
        case SDL_KEYUP: return deliver_other(event.key.windowID);
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: return deliver_other(event.button.windowID);
        case SDL_MOUSEWHEEL: return deliver_other(event.wheel.windowID);
        default:
            // Pointer motion and the rest concern nothing the core handles.
            return false;
    }
}

bool deliver_pending() {
    bool notified = false;
    SDL_Event event;
    while (SDL_PollEvent(&event))
        if (deliver(event)) notified = true;
    return notified;
}

bool has_env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// Only the desktop sessions that the environment names are tried, unless
// the user picked a driver: otherwise SDL probes other drivers too, whose
// libraries complain on stderr, and may take over a console.
bool choose_video_drivers() {
    if (has_env("SDL_VIDEODRIVER")) return true;
    const bool x11 = has_env("DISPLAY");
    const bool wayland = has_env("WAYLAND_DISPLAY");
    if (!x11 && !wayland) return false;
    SDL_SetHint(SDL_HINT_VIDEODRIVER, x11 && wayland ? "x11,wayland" : x11 ? "x11" : "wayland");
    return true;
}

#if defined(SDL_VIDEO_DRIVER_X11)
XErrorHandler previous_x_error_handler = nullptr;

// SDL wakes its own event wait with a client message that it sends over a
// second connection, so the message can reach the server after the window
// it names was destroyed on the first; the server's BadWindow answer would
// otherwise end the process.
int ignore_late_wakeup_errors(Display* display, XErrorEvent* error) {
    if (error->error_code == BadWindow && error->request_code == X_SendEvent) return 0;
    return previous_x_error_handler != nullptr ? previous_x_error_handler(display, error) : 0;
}

void guard_x_errors() {
    const char* driver = SDL_GetCurrentVideoDriver();
    if (driver == nullptr || std::strcmp(driver, "x11") != 0) return;
    XErrorHandler previous = XSetErrorHandler(ignore_late_wakeup_errors);
    if (previous != ignore_late_wakeup_errors) previous_x_error_handler = previous;
}
#else
void guard_x_errors() {}
#endif

// ---- the table's entries ----

bool open_display() {
    // Ctrl-C ends the program as usual instead of becoming a close request,
    // and closing the last window is the core's business, not a quit event.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
    // Window surfaces in plain shared memory: a surface backed by a GL
    // texture would make SDL re-create the native window behind our back.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    if (!choose_video_drivers() || SDL_Init(SDL_INIT_VIDEO) != 0) return false;
    guard_x_errors();
    // Without fonts the display still works; only the prompt then fails.
    ttf_started = TTF_Init() == 0;
    SDL_StopTextInput();
    return true;
}

void close_display() {
    for (native_window& w : windows)
        if (w.window != nullptr) {
            SDL_DestroyWindow(w.window);
            w = native_window{};
        }
    if (ttf_started) TTF_Quit();
    ttf_started = false;
    SDL_Quit();
}

int caption_height() { return 0; }
int frame_thickness() { return 0; }

void* create_window(pf_window* owner, const pf_native_window_desc* desc) {
    native_window* slot = free_slot();
    if (slot == nullptr) return nullptr;
    SDL_Window* window =
        SDL_CreateWindow(desc->title, desc->x, desc->y, desc->client_width, desc->client_height, SDL_WINDOW_HIDDEN);
    if (window == nullptr) return nullptr;
    // The surface is made before the class is set, in case making it
    // replaces the native window.
    if (SDL_GetWindowSurface(window) == nullptr) {
        SDL_DestroyWindow(window);
        return nullptr;
    }
    set_window_class(window, desc->class_name);
    *slot = native_window{};
    slot->owner = owner;
    slot->window = window;
    slot->window_id = SDL_GetWindowID(window);
    return slot;
}

void destroy_window(void* native) {
    auto* w = static_cast<native_window*>(native);
    if (w == nullptr || w->window == nullptr) return;
    SDL_DestroyWindow(w->window);
    *w = native_window{};
}

// Waits until the display server has answered every request made so far,
// so that the events they caused are in hand.
void sync_with_server(SDL_Window* window) {
#if defined(SDL_VIDEO_DRIVER_X11)
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11) XSync(info.info.x11.display, False);
#else
    (void)window;
#endif
}

int drop_exposure(void* window_id, SDL_Event* event) {
    const bool exposure = event->type == SDL_WINDOWEVENT && event->window.event == SDL_WINDOWEVENT_EXPOSED &&
                          event->window.windowID == *static_cast<const Uint32*>(window_id);
    return exposure ? 0 : 1;
}

// Mapping a window exposes all of it. That exposure belongs to the showing:
// it is reported now, before the core begins painting on the window, rather
// than at the next poll as a repaint request for what has been drawn by then.
void deliver_map_exposure(native_window* w) {
    sync_with_server(w->window);
    SDL_PumpEvents();
    Uint32 window_id = w->window_id;
    SDL_FilterEvents(drop_exposure, &window_id);
    handle_expose(w);
}

void show_window(void* native) {
    auto* w = static_cast<native_window*>(native);
    SDL_ShowWindow(w->window);
    deliver_map_exposure(w);
    if (w->focus_when_shown) focus_window(w->window);
    w->focus_when_shown = false;
}

void raise_window(void* native) {
    auto* w = static_cast<native_window*>(native);
    if (is_shown(w))
        focus_window(w->window);
    else
        w->focus_when_shown = true;
}

void pixels_changed(void* native, const std::uint32_t* pixels, int width, int height, int stride, bool force) {
    auto* w = static_cast<native_window*>(native);
    w->pixels = pixels;
    w->width = width;
    w->height = height;
    w->stride = stride;
    w->dirty = true;
    if (force) {
        present(w);
        return;
    }
    if (++w->changes_since_clock_check < CHANGES_PER_CLOCK_CHECK) return;
    w->changes_since_clock_check = 0;
    if (SDL_GetTicks64() - w->last_present_ms >= PRESENT_INTERVAL_MS) present(w);
}

void pump_events(bool wait) {
    // What was drawn since the last throttled present is shown before the
    // program turns to its messages or goes to sleep.
    present_dirty_windows();
    bool notified = deliver_pending();
    while (wait && !notified && !pf_wait_interrupted()) {
        SDL_Event event;
        if (SDL_WaitEventTimeout(&event, WAIT_SLICE_MS)) {
            notified = deliver(event);
            if (deliver_pending()) notified = true;
        }
        present_dirty_windows();
    }
}

pf_answer prompt(void* native_owner, const char* text, const char* caption) {
    if (!ttf_started) {
        std::fprintf(stderr, "grainview: cannot show the prompt: no font renderer\n");
        return pf_answer::failed;
    }
    return run_prompt(static_cast<native_window*>(native_owner), text, caption);
}

}  // namespace

native_window* find_window(Uint32 window_id) {
    if (window_id == 0) return nullptr;
    for (native_window& w : windows)
        if (w.window != nullptr && w.window_id == window_id) return &w;
    return nullptr;
}

void present(native_window* w) {
    w->dirty = false;
    w->changes_since_clock_check = 0;
    w->last_present_ms = SDL_GetTicks64();
    SDL_Surface* screen = SDL_GetWindowSurface(w->window);
    if (screen == nullptr) return;
    if (SDL_MUSTLOCK(screen) && SDL_LockSurface(screen) != 0) return;
    if (w->pixels != nullptr)
        copy_to_screen(w, screen);
    else
        SDL_FillRect(screen, nullptr, SDL_MapRGB(screen->format, 0, 0, 0));
    if (SDL_MUSTLOCK(screen)) SDL_UnlockSurface(screen);
    SDL_UpdateWindowSurface(w->window);
}

void handle_expose(native_window* w) {
    present(w);
    pf_notify_expose(w->owner);
}

void set_window_class(SDL_Window* window, const char* class_name) {
#if defined(SDL_VIDEO_DRIVER_X11)
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (class_name == nullptr || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return;
    XClassHint hint;
    hint.res_name = const_cast<char*>(class_name);
    hint.res_class = const_cast<char*>(class_name);
    XSetClassHint(info.info.x11.display, info.info.x11.window, &hint);
    XFlush(info.info.x11.display);
#else
    (void)window;
    (void)class_name;
#endif
}

void focus_window(SDL_Window* window) {
    SDL_RaiseWindow(window);
    SDL_SetWindowInputFocus(window);
}

}  // namespace gv_sdl

extern const pf_backend pf_backend_sdl = {
    "sdl",
    true,  // shows_pixels
    true,  // needs_display
    gv_sdl::open_display,
    gv_sdl::close_display,
    gv_sdl::caption_height,
    gv_sdl::frame_thickness,
    gv_sdl::create_window,
    gv_sdl::destroy_window,
    gv_sdl::show_window,
    gv_sdl::raise_window,
    gv_sdl::pixels_changed,
    gv_sdl::pump_events,
    gv_sdl::prompt,
};
