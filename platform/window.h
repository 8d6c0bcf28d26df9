// Windows, their procedures and the thread's message queue.
//
// The core owns every window's client pixels, its pending damage and the one
// message queue. A display backend (platform/backend.h) shows the pixels and
// turns native events into messages. Everything runs on one thread.
#pragma once

#include "platform/backend.h"
#include "platform/surface.h"

#include <cstddef>
#include <cstdint>

enum class pf_message_kind {
    none,
    repaint,     // pending damage; made only when nothing else is pending
    close,       // close request (close box, window manager)
    key_down,    // a key; param_a is the key code
    system_key,  // a key with Alt held, or F10; param_a is the key code
    character,   // made by pf_translate_message from key_down; param_a is the character
    destroy,     // the window is being destroyed
    quit,        // ends pf_get_message; param_a is the exit code
    other,       // anything else
};

using pf_window_proc = std::intptr_t (*)(pf_window* window, pf_message_kind kind, std::intptr_t param_a,
                                         std::intptr_t param_b);

struct pf_message {
    pf_window* window;  // null for quit
    std::uint32_t window_serial;
    pf_message_kind kind;
    std::intptr_t param_a;
    std::intptr_t param_b;
};

struct pf_window_class {
    const char* name;
    pf_window_proc proc;
    std::uint32_t background;  // erases a newly shown client area
};

// Display selection: the first backend of the list whose display opens
// becomes the active one (the one before it is closed, with its windows).
// Returns it, or null when none opened.
const pf_backend* pf_open_display(const pf_backend* const* candidates, int count);
const pf_backend* pf_active_backend();
// The automatic order: the screen backend when its module loads, then the
// offscreen one. The module is looked for where every module is
// (platform/module_loader.h).
const pf_backend* const* pf_default_backends(int* count);
// The backend that needs no display (its flags: shows no pixels, needs no
// display): windows are the core's pixels only.
const pf_backend* pf_offscreen_backend();

int pf_caption_height();
int pf_frame_thickness();

// Fails for a missing name or procedure, a name already registered, a full
// table, or when no display is open.
bool pf_register_class(const pf_window_class* window_class);
bool pf_unregister_class(const char* name);

// Outer size includes the decoration; the client area is
// (outer_width - 2 * frame) x (outer_height - caption - 2 * frame).
// Null when the class is unknown, the client size is not positive, the pool
// is full or the backend cannot make the native window.
pf_window* pf_create_window(const char* class_name, const char* title, int x, int y, int outer_width, int outer_height);
void pf_show_window(pf_window* window);
void pf_set_foreground_window(pf_window* window);
// Calls the procedure with the destroy message before it returns.
bool pf_destroy_window(pf_window* window);

// Damage and painting. A window's surfaces draw on its client pixels and
// tell the backend of every change; they draw nowhere once it is destroyed.
void pf_validate_window(pf_window* window);
// Clears the damage and, for a newly shown window, erases the client area.
pf_surface* pf_begin_paint(pf_window* window);
void pf_end_paint(pf_surface* surface);
// A plain drawing context of the client area; damage is left alone.
pf_surface* pf_get_window_surface(pf_window* window);
void pf_release_window_surface(pf_surface* surface);

// Message queue.
void pf_post_quit(int exit_code);
// Takes at most one message without waiting; pumps the backend once first.
bool pf_peek_message(pf_message* message);
// Waits for the next message; false for the quit message. Also false when
// nothing is pending and no window exists, so nothing could ever arrive.
bool pf_get_message(pf_message* message);
// key_down of a character key queues a character message next.
void pf_translate_message(const pf_message* message);
// Calls the procedure of the message's window; 0 when that window is gone.
std::intptr_t pf_dispatch_message(const pf_message* message);
std::intptr_t pf_default_proc(pf_window* window, pf_message_kind kind, std::intptr_t param_a, std::intptr_t param_b);

// What ends every wait early (pf_get_message returns false as for the quit
// message, a prompt answers pf_answer::failed): a stop signal, say. Null
// (the default): waits end only by their messages.
void pf_set_wait_interrupt(bool (*interrupted)());

// Modal Yes/No box owned by the window. While it is up, the owner's key and
// close input is dropped and repaint requests are dispatched.
pf_answer pf_prompt(pf_window* owner, const char* text, const char* caption);
