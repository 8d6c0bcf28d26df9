// The window, its surfaces per mode, message handling with the close prompt,
// the poll, and the exit hold.
#include "graphics/gw_state.h"
#include "graphics/gw_test_hooks.h"

#include "platform/png_encoder.h"
#include "platform/pf_test_hooks.h"
#include "platform/system.h"

#include <cstdio>

int gw_mode = 0;
pf_surface* draw_dc = nullptr;
pf_surface* aux_dc = nullptr;
pf_bitmap* backing_bitmap = nullptr;
int quit_requested = 0;
int prompt_snapshot_taken = 0;
int exit_snapshot_taken = 0;
pf_window* gw_window = nullptr;

namespace {

gw_display display_choice = gw_display::automatic;
bool notes_shown = true;
const pf_backend* chosen_backend = nullptr;  // set by a test: this backend alone

bool buffered() { return gw_mode == GW_BUFFERED; }

int create_window();
void release();

void copy_canvas(pf_surface* destination, const pf_surface* source) {
    pf_copy_block(destination, canvas_width, canvas_height, source);
}

const pf_backend* open_chosen_display() {
    if (chosen_backend != nullptr) {
        const pf_backend* only[] = {chosen_backend};
        return pf_open_display(only, 1);
    }
    switch (display_choice) {
        case gw_display::headless: {
            const pf_backend* only[] = {pf_offscreen_backend()};
            return pf_open_display(only, 1);
        }
        case gw_display::automatic: break;
    }
    int count = 0;
    const pf_backend* const* order = pf_default_backends(&count);
    return pf_open_display(order, count);
}

// A backend that needs a display may have failed to open it or to make the
// window; the one that needs none always makes it.
bool can_fall_back() {
    const pf_backend* active = pf_active_backend();
    return active == nullptr || active->needs_display;
}

// Without a window the exit hold could never end: run on the offscreen
// backend instead, whose window stands in for the screen's.
void fall_back_to_offscreen() {
    pf_unregister_class(GW_CLASS_NAME);
    const pf_backend* only[] = {pf_offscreen_backend()};
    pf_open_display(only, 1);
    create_window();
}

// Only the automatic choice says so; a test's own backend is a choice too.
void report_if_unwatched() {
    if (notes_shown && display_choice == gw_display::automatic && chosen_backend == nullptr && !gw_drawing_is_watched())
        std::fputs("grainview: no display: running without a window\n", stderr);
}

// The copy taken when the prompt opens and when the exit hold starts.
void take_window_snapshot(int& buffered_flag) {
    if (buffered()) {
        copy_canvas(draw_dc, aux_dc);
        buffered_flag = 1;
    } else {
        copy_canvas(aux_dc, draw_dc);
    }
}

void close_prompt(pf_window* window) {
    take_window_snapshot(prompt_snapshot_taken);
    if (pf_prompt(window, GW_PROMPT_TEXT, GW_PROMPT_CAPTION) == pf_answer::no) {
        prompt_snapshot_taken = 0;
        return;
    }
    quit_requested = 1;
    release();
    gw_window = nullptr;
    pf_destroy_window(window);
}

void repaint(pf_window* window) {
    pf_validate_window(window);
    if (buffered()) {
        if (prompt_snapshot_taken == 1 || exit_snapshot_taken == 1) copy_canvas(aux_dc, draw_dc);
    } else {
        copy_canvas(draw_dc, aux_dc);
    }
}

int create_window() {
    const int caption = pf_caption_height();
    const int frame = pf_frame_thickness();
    const pf_window_class window_class{GW_CLASS_NAME, gw_window_proc, PF_BLACK};
    if (!pf_register_class(&window_class)) return 0;
    char title[GW_TITLE_CAPACITY];
    pf_executable_path(title, sizeof title);
    pf_window* window = pf_create_window(GW_CLASS_NAME, title, GW_WINDOW_X, GW_WINDOW_Y, canvas_width + 2 * frame,
                                         canvas_height + caption + 2 * frame);
    gw_window = window;
    pf_set_foreground_window(window);
    pf_show_window(window);
    if (buffered()) {
        aux_dc = pf_get_window_surface(window);
    } else {
        draw_dc = pf_begin_paint(window);
        pf_discard_console_input();
    }
    return 0;
}

void create_surfaces() {
    pf_surface*& memory = buffered() ? draw_dc : aux_dc;
    memory = pf_create_memory_surface();
    backing_bitmap = pf_create_bitmap(canvas_width, canvas_height);
    pf_select_bitmap(memory, backing_bitmap);
}

void release() {
    if (buffered()) {
        pf_delete_surface(draw_dc);
        pf_delete_bitmap(backing_bitmap);
        pf_release_window_surface(aux_dc);
    } else {
        pf_delete_surface(aux_dc);
        pf_delete_bitmap(backing_bitmap);
        pf_end_paint(draw_dc);
    }
    draw_dc = nullptr;
    aux_dc = nullptr;
    backing_bitmap = nullptr;
}

}  // namespace

void gw_choose_display(gw_display choice) {
    display_choice = choice;
    chosen_backend = nullptr;
}

void gw_choose_backend(const pf_backend* backend) { chosen_backend = backend; }

void gw_end_waits_when(bool (*stop)()) { pf_set_wait_interrupt(stop); }

void gw_set_notes(bool shown) { notes_shown = shown; }

bool gw_drawing_is_watched() {
    const pf_backend* active = pf_active_backend();
    return active != nullptr && active->shows_pixels;
}

int gw_open(int mode) {
    gw_mode = mode;
    if (open_chosen_display() != nullptr) create_window();
    if (gw_window == nullptr && can_fall_back()) fall_back_to_offscreen();
    report_if_unwatched();
    create_surfaces();
    return 0;
}

std::intptr_t gw_window_proc(pf_window* window, pf_message_kind kind, std::intptr_t param_a, std::intptr_t param_b) {
    switch (kind) {
        case pf_message_kind::destroy: pf_post_quit(0); return 0;
        case pf_message_kind::repaint: repaint(window); return 0;
        case pf_message_kind::close:
        case pf_message_kind::key_down: close_prompt(window); return 0;
        default: return pf_default_proc(window, kind, param_a, param_b);
    }
}

int gw_poll() {
    pf_message message;
    if (pf_peek_message(&message)) {
        pf_translate_message(&message);
        pf_dispatch_message(&message);
    }
    return quit_requested;
}

// With no window left (never opened, abandoned, or ended at an earlier
// prompt) the loop only takes what is still queued, the quit of the
// window's end among it, and returns.
void gw_hold() {
    if (draw_dc != nullptr && aux_dc != nullptr) take_window_snapshot(exit_snapshot_taken);
    pf_message message;
    while (pf_get_message(&message)) pf_dispatch_message(&message);
}

pf_surface* gw_window_surface() { return buffered() ? aux_dc : draw_dc; }

bool gw_encode_canvas_png(std::string& png, std::string& reason) {
    const pf_surface* shown = gw_window_surface();
    if (shown == nullptr) {
        reason = "the window is closed";
        return false;
    }
    return pf_encode_surface_png(shown, canvas_width, canvas_height, png, reason);
}

void gw_abandon() {
    pf_window* window = gw_window;
    if (window == nullptr) return;
    release();
    gw_window = nullptr;
    pf_destroy_window(window);
}

void gw_reset_for_tests() {
    pf_reset();
    canvas_width = canvas_height = GW_DEFAULT_CANVAS_SIZE;
    origin_x = origin_y = GW_DEFAULT_ORIGIN;
    color_r = color_g = color_b = GW_DEFAULT_COMPONENT;
    pen_width = GW_PEN_WIDTH;
    gw_mode = 0;
    draw_dc = aux_dc = nullptr;
    backing_bitmap = nullptr;
    quit_requested = prompt_snapshot_taken = exit_snapshot_taken = 0;
    gw_window = nullptr;
    display_choice = gw_display::automatic;
    chosen_backend = nullptr;
    notes_shown = true;
}
