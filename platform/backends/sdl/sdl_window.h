// Internals shared by the SDL display backend's files: the native window
// record kept for each core window, presenting its pixels, and the X11 class
// hint. Nothing outside platform/backends/sdl/ includes this header.
#pragma once

#include <SDL.h>

#include <cstdint>

struct pf_window;

namespace gv_sdl {

struct native_window {
    pf_window* owner = nullptr;
    SDL_Window* window = nullptr;
    Uint32 window_id = 0;

    // The core's client pixels as last handed over (0x00BBGGRR).
    const std::uint32_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;

    bool dirty = false;             // pixels changed since the last present
    bool focus_when_shown = false;  // raised before it was shown
    unsigned changes_since_clock_check = 0;
    Uint64 last_present_ms = 0;
};

// The record of an SDL window id, or null when the id is not one of ours
// (a prompt box, a window already destroyed).
native_window* find_window(Uint32 window_id);

// Copies the window's current pixels to the screen.
void present(native_window* window);

// The window's pixels need to be shown again: present them and tell the core.
void handle_expose(native_window* window);

// Sets the X11 WM_CLASS of a window (both the instance and class names);
// nothing on other video drivers.
void set_window_class(SDL_Window* window, const char* class_name);

// Gives a mapped window the keyboard focus and puts it on top.
void focus_window(SDL_Window* window);

}  // namespace gv_sdl
