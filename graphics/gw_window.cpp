// The window, its surfaces per mode, message handling with the close prompt,
// the poll, and the exit hold.
#include "graphics/gw_state.h"

#include "platform/png_writer.h"
#include "platform/system.h"

#include <cstdio>
#include <cstdlib>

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
const pf_backend* chosen_backend = nullptr;  // set by a test: this backend alone
bool exit_hook_registered = false;

bool buffered() { return gw_mode == GW_BUFFERED; }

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
            const pf_backend* only[] = {&pf_backend_headless};
            return pf_open_display(only, 1);
        }
        case gw_display::automatic: break;
    }
    int count = 0;
    const pf_backend* const* order = pf_default_backends(&count);
    return pf_open_display(order, count);
}

// Without a window the exit hold could never end: run on the headless
// backend instead, whose window stands in for the screen's.
void fall_back_to_headless() {
    pf_unregister_class(GW_CLASS_NAME);
    const pf_backend* only[] = {&pf_backend_headless};
    pf_open_display(only, 1);
    gw_create_window();
}

void report_headless_if_automatic() {
    if (display_choice == gw_display::automatic && pf_active_backend() == &pf_backend_headless)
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
    gw_release(window);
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

}  // namespace

void gw_choose_display(gw_display choice) {
    display_choice = choice;
    chosen_backend = nullptr;
}

void gw_choose_backend(const pf_backend* backend) { chosen_backend = backend; }

bool gw_drawing_is_watched() { return pf_active_backend() != &pf_backend_headless; }

int gw_open(int mode) {
    gw_mode = mode;
    if (open_chosen_display() != nullptr) gw_create_window();
    if (gw_window == nullptr && pf_active_backend() != &pf_backend_headless) fall_back_to_headless();
    report_headless_if_automatic();
    gw_create_surfaces();
    if (!exit_hook_registered) {
        exit_hook_registered = true;
        std::atexit(gw_at_exit);
    }
    return 0;
}

int gw_create_window() {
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

void gw_create_surfaces() {
    if (buffered()) {
        draw_dc = pf_create_memory_surface(aux_dc);
        backing_bitmap = pf_create_bitmap(aux_dc, canvas_width, canvas_height);
        pf_select_bitmap(draw_dc, backing_bitmap);
    } else {
        pf_set_text_mapping(draw_dc);
        pf_remove_clip_region(draw_dc);
        aux_dc = pf_create_memory_surface(draw_dc);
        backing_bitmap = pf_create_bitmap(draw_dc, canvas_width, canvas_height);
        pf_select_bitmap(aux_dc, backing_bitmap);
    }
}

std::intptr_t gw_window_proc(pf_window* window, pf_message_kind kind, std::intptr_t param_a,
                             std::intptr_t param_b) {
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

void gw_release(pf_window* window) {
    if (buffered()) {
        pf_delete_surface(draw_dc);
        pf_delete_bitmap(backing_bitmap);
        pf_release_window_surface(window, aux_dc);
    } else {
        pf_delete_surface(aux_dc);
        pf_delete_bitmap(backing_bitmap);
        pf_end_paint(window, draw_dc);
    }
    draw_dc = nullptr;
    aux_dc = nullptr;
    backing_bitmap = nullptr;
}

void gw_at_exit() {
    if (draw_dc != nullptr && aux_dc != nullptr) take_window_snapshot(exit_snapshot_taken);
    pf_message message;
    while (pf_get_message(&message)) pf_dispatch_message(&message);
}

pf_surface* gw_window_surface() { return buffered() ? aux_dc : draw_dc; }

bool gw_save_canvas_png(const std::string& path, std::string& error) {
    const pf_surface* shown = gw_window_surface();
    if (shown == nullptr) {
        error = "cannot write " + path + ": the window is closed";
        return false;
    }
    return pf_write_surface_png(shown, canvas_width, canvas_height, path, error);
}

void gw_abandon() {
    pf_window* window = gw_window;
    if (window == nullptr) return;
    gw_release(window);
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
}
