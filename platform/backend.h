// The one interface between the platform core and a display backend.
//
// The core owns windows, their client-area pixels, damage and the message
// queue; a backend only shows pixels, turns its native events into the
// core's notifications below, and runs the modal prompt. Each backend lives
// in its own file under platform/backends/ and is reached only through its
// pf_backend table; nothing outside that file includes the backend's headers.
// Which backends exist is known only where the lists of candidates are made
// (platform/backend_list.cpp); the rest of the core reaches the active one
// through its table.
#pragma once

#include <cstdint>

struct pf_window;

enum class pf_answer { yes, no, failed };

struct pf_native_window_desc {
    const char* class_name;  // window class, e.g. the X11 class hint
    const char* title;
    int x, y;          // screen position of the outer top-left corner
    int client_width;  // client area in pixels
    int client_height;
};

struct pf_backend {
    const char* name;

    // What the backend can do. The layers above decide by these flags, never
    // by which backend is active.
    // The windows' pixels appear on a screen, so drawing can be watched while
    // it happens; false when they exist only in memory.
    bool shows_pixels;
    // Opening the display or making a window can fail for want of a screen;
    // false for a backend that always opens and always makes its windows,
    // which is what a run falls back to.
    bool needs_display;

    // Connects to the display; false when there is none.
    bool (*open_display)();
    void (*close_display)();

    // Sizes of the window decoration, used to form the outer window size.
    int (*caption_height)();
    int (*frame_thickness)();

    // Native window for a core window; null on failure. The backend keeps
    // the pf_window* to address its notifications.
    void* (*create_window)(pf_window* owner, const pf_native_window_desc* desc);
    void (*destroy_window)(void* native);
    void (*show_window)(void* native);
    void (*raise_window)(void* native);

    // The client pixels changed (0x00BBGGRR per pixel, rows top to bottom,
    // stride in pixels). Called after every drawing operation on a window
    // surface, so it must be cheap: a backend throttles its presents.
    // force asks for an immediate present (end of a copy, a repaint).
    void (*pixels_changed)(void* native, const std::uint32_t* pixels, int width, int height, int stride, bool force);

    // Delivers pending native events as notifications (pf_notify_*). With
    // wait set, blocks until at least one notification has been made.
    void (*pump_events)(bool wait);

    // Modal Yes/No box owned by the window. While it is up, the backend
    // keeps calling pf_serve_modal() so the owner's repaint requests are
    // dispatched; the owner's key and close input is dropped.
    pf_answer (*prompt)(void* native_owner, const char* text, const char* caption);
};

// Notifications from a backend to the core.
void pf_notify_close(pf_window* window);                          // close box, window manager close
void pf_notify_key(pf_window* window, int key, bool system_key);  // system_key: with Alt, or F10
void pf_notify_expose(pf_window* window);                         // part of the client area needs repainting
void pf_notify_other(pf_window* window);                          // anything else; takes the default path

// Called by a backend's modal loop: dispatches pending repaint requests of
// every window and drops their input.
void pf_serve_modal();

// Asked by a backend between slices of a wait (pump_events with wait set,
// the prompt's loop): true when the program wants every wait ended, for a
// stop signal say. The wait then returns without a notification, and the
// prompt with pf_answer::failed.
bool pf_wait_interrupted();

// The screen backend is a module of its own, loaded only when a window is
// to be shown on a screen, so that a run without one never loads the
// display libraries. The core hands it the notifications above as a table
// and takes its pf_backend from the module's one entry point.
struct pf_core_services {
    void (*notify_close)(pf_window* window);
    void (*notify_key)(pf_window* window, int key, bool system_key);
    void (*notify_expose)(pf_window* window);
    void (*notify_other)(pf_window* window);
    void (*serve_modal)();
    bool (*wait_interrupted)();
};

using pf_screen_module_entry = const pf_backend* (*)(const pf_core_services* core);
inline constexpr const char PF_SCREEN_MODULE_ENTRY[] = "pf_screen_backend";
inline constexpr const char PF_SCREEN_MODULE_FILE[] = "gv_screen_sdl.so";
