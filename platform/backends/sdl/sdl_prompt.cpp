// The modal Yes/No box: a small window of our own with a question icon, one
// line of text and two buttons, drawn with SDL2_ttf in the desktop's sans
// font (found through fontconfig), with its own event loop.
#include "platform/backends/sdl/sdl_prompt.h"

#include <SDL.h>
#include <SDL_ttf.h>
#include <fontconfig/fontconfig.h>

#include <cstdio>
#include <cstring>

namespace gv_sdl {
namespace {

// Sizes are in pixels and the rest is derived from them. With these values the icon's centre is
// (32, 36), the text starts at x = 64, which leaves 216 pixels to the right edge, and the buttons'
// top is 124 - 16 - 28 = 80.
constexpr int BOX_WIDTH = 280;
constexpr int BOX_HEIGHT = 124;
constexpr int MARGIN = 16;
constexpr int ICON_RADIUS = 16;
constexpr int ICON_CENTER_X = MARGIN + ICON_RADIUS;
constexpr int ICON_CENTER_Y = MARGIN + ICON_RADIUS + 4;
constexpr int TEXT_X = ICON_CENTER_X + ICON_RADIUS + 16;
constexpr int BUTTON_WIDTH = 84;
constexpr int BUTTON_HEIGHT = 28;
constexpr int BUTTON_GAP = 10;
constexpr int BUTTON_Y = BOX_HEIGHT - MARGIN - BUTTON_HEIGHT;
constexpr int FOCUS_INSET = 4;
constexpr int TEXT_POINT_SIZE = 15;
constexpr int ICON_POINT_SIZE = 22;

// Longest wait for an event before the core's repaint requests are served
// again.
constexpr int MODAL_TICK_MS = 50;

// A key held down when the box opens (the one whose press opened it)
// comes again as a press once the box has the focus: the key state is
// reset when the owner loses the focus, so the server's repeats of the key
// read as new presses. Such a press is not an answer; the key answers
// once it has been released in the box and pressed again.

constexpr const char* FONT_PATTERN = "sans";
constexpr int FONT_PATH_CAPACITY = 4096;

// Channels in the order SDL_MapRGB takes them; map() turns them into the surface's own pixel
// format at each fill.
struct rgb {
    Uint8 r, g, b;
};
constexpr rgb BACKGROUND{240, 240, 240};
constexpr rgb TEXT_COLOUR{0, 0, 0};
constexpr rgb ICON_COLOUR{32, 96, 192};
constexpr rgb ICON_MARK{255, 255, 255};
constexpr rgb BUTTON_FACE{225, 225, 225};
constexpr rgb BUTTON_PRESSED{200, 200, 200};
constexpr rgb BUTTON_BORDER{128, 128, 128};
constexpr rgb DEFAULT_BORDER{32, 32, 32};
constexpr rgb FOCUS_MARK{64, 64, 64};

// The two button values index BUTTON_LABELS and BUTTON_ANSWERS, so the order here and in those
// arrays must agree. NO_BUTTON_HIT is no index and has to be tested for before either array is
// read.
enum button_index { YES_BUTTON = 0, NO_BUTTON = 1, BUTTON_COUNT = 2, NO_BUTTON_HIT = -1 };
constexpr const char* BUTTON_LABELS[BUTTON_COUNT] = {"Yes", "No"};
constexpr pf_answer BUTTON_ANSWERS[BUTTON_COUNT] = {pf_answer::yes, pf_answer::no};
constexpr int DEFAULT_BUTTON = YES_BUTTON;

// Laid out from the right edge: No starts at 280 - 16 - 84 = 180, and Yes at 180 - 10 - 84 = 86.
// Drawing and hit testing both come here, so a button is hit exactly where it is painted.
SDL_Rect button_rect(int button) {
    const int no_x = BOX_WIDTH - MARGIN - BUTTON_WIDTH;
    const int x = button == NO_BUTTON ? no_x : no_x - BUTTON_GAP - BUTTON_WIDTH;
    return SDL_Rect{x, BUTTON_Y, BUTTON_WIDTH, BUTTON_HEIGHT};
}

// SDL_PointInRect leaves out the right and bottom edges: x = 169 still hits Yes, while 170 to 179
// is the gap and gives NO_BUTTON_HIT.
int button_at(int x, int y) {
    const SDL_Point point{x, y};
    for (int b = 0; b < BUTTON_COUNT; ++b) {
        const SDL_Rect r = button_rect(b);
        if (SDL_PointInRect(&point, &r)) return b;
    }
    return NO_BUTTON_HIT;
}

// Asks fontconfig for the best match to the pattern and copies that font's file path into the
// caller's buffer; path is left untouched when the result is false.
bool find_font_file(const char* pattern_text, char* path, std::size_t capacity) {
    if (!FcInit()) return false;
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(pattern_text));
    if (pattern == nullptr) return false;
    // The fonts are opened at two point sizes, so an outline font is preferred to a bitmap one.
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    // FcFontMatch expects both substitutions to have been made: first the configuration's rules,
    // which map an alias such as "sans" to real families, then the defaults for whatever is still
    // unset.
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    if (match == nullptr) return false;
    FcChar8* file = nullptr;
    // The string belongs to match, so it is copied before match is destroyed. The strict
    // comparison leaves room for the terminating zero: 4095 characters are the longest path that
    // fits in 4096.
    const bool found = FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch &&
                       std::strlen(reinterpret_cast<const char*>(file)) < capacity;
    if (found) std::strcpy(path, reinterpret_cast<const char*>(file));
    FcPatternDestroy(match);
    return found;
}

// All the state of one prompt. The handlers change it and raise needs_draw, and the loop in
// run_prompt() draws and stops on answered. It owns the window and both fonts, which close_box()
// releases; text is borrowed from the caller.
struct prompt_box {
    SDL_Window* window = nullptr;
    Uint32 window_id = 0;
    TTF_Font* text_font = nullptr;
    TTF_Font* icon_font = nullptr;
    const char* text = "";

    int focused = DEFAULT_BUTTON;
    int pressed = NO_BUTTON_HIT;  // button under a mouse press not yet released
    bool pressed_inside = false;  // the pointer is still on that button
    bool needs_draw = true;
    bool answered = false;
    // Stays failed until finish() replaces it.
    pf_answer answer = pf_answer::failed;
    // Indexed by scancode: filled by note_held_keys(), cleared key by key on release, and
    // consulted by is_held_from_before().
    bool held_at_open[SDL_NUM_SCANCODES] = {};

    void finish(pf_answer given) {
        answer = given;
        answered = true;
    }
};

Uint32 map(const SDL_Surface* surface, rgb c) { return SDL_MapRGB(surface->format, c.r, c.g, c.b); }

void fill(SDL_Surface* surface, SDL_Rect r, rgb c) { SDL_FillRect(surface, &r, map(surface, c)); }

// The four strips lie inside r and overlap at the corners, which does no harm with an opaque
// colour.
void frame(SDL_Surface* surface, SDL_Rect r, int thickness, rgb c) {
    fill(surface, {r.x, r.y, r.w, thickness}, c);
    fill(surface, {r.x, r.y + r.h - thickness, r.w, thickness}, c);
    fill(surface, {r.x, r.y, thickness, r.h}, c);
    fill(surface, {r.x + r.w - thickness, r.y, thickness, r.h}, c);
}

// A dotted rectangle: every other pixel of the outline.
void dotted_frame(SDL_Surface* surface, SDL_Rect r, rgb c) {
    for (int x = r.x; x < r.x + r.w; x += 2) {
        fill(surface, {x, r.y, 1, 1}, c);
        fill(surface, {x, r.y + r.h - 1, 1, 1}, c);
    }
    for (int y = r.y; y < r.y + r.h; y += 2) {
        fill(surface, {r.x, y, 1, 1}, c);
        fill(surface, {r.x + r.w - 1, y, 1, 1}, c);
    }
}

// One horizontal strip per row, its half width being the largest whole number with half² + dy² <=
// radius². For radius 16, dy = 0 gives half 16 and a strip of 33 pixels, dy = 10 gives 12 (144 +
// 100 <= 256) and 25 pixels, and dy = 16 a single pixel.
void disc(SDL_Surface* surface, int cx, int cy, int radius, rgb c) {
    for (int dy = -radius; dy <= radius; ++dy) {
        int half = 0;
        while ((half + 1) * (half + 1) + dy * dy <= radius * radius) ++half;
        fill(surface, {cx - half, cy + dy, 2 * half + 1, 1}, c);
    }
}

// Draws the text centred on (cx, cy), or with its left edge at x when
// left_aligned.
void text_at(SDL_Surface* surface, TTF_Font* font, const char* text, int x, int cy, rgb c, bool left_aligned) {
    // A null text given to run_prompt() arrives as "" and ends here, so the box then shows the
    // icon and buttons alone.
    if (text == nullptr || *text == '\0') return;
    // The rendered surface carries alpha and is blended over what is already there, so the
    // background, disc or button face must be painted before its text.
    SDL_Surface* rendered = TTF_RenderUTF8_Blended(font, text, SDL_Color{c.r, c.g, c.b, 255});
    if (rendered == nullptr) return;
    SDL_Rect at{left_aligned ? x : x - rendered->w / 2, cy - rendered->h / 2, rendered->w, rendered->h};
    SDL_BlitSurface(rendered, nullptr, surface, &at);
    SDL_FreeSurface(rendered);
}

// Painted from the face outwards in importance: the focused button's two-pixel frame covers the
// plain one-pixel border, and the label goes on last.
void draw_button(const prompt_box& box, SDL_Surface* surface, int button) {
    const SDL_Rect r = button_rect(button);
    // Dragging off a pressed button raises it again although the press is still remembered,
    // showing that a release there would not answer.
    const bool sunken = box.pressed == button && box.pressed_inside;
    fill(surface, r, sunken ? BUTTON_PRESSED : BUTTON_FACE);
    frame(surface, r, 1, BUTTON_BORDER);
    if (button == box.focused) {
        // The focused button answers Enter and Space: a dark frame and a
        // dotted focus mark.
        frame(surface, r, 2, DEFAULT_BORDER);
        dotted_frame(surface, {r.x + FOCUS_INSET, r.y + FOCUS_INSET, r.w - 2 * FOCUS_INSET, r.h - 2 * FOCUS_INSET},
                     FOCUS_MARK);
    }
    text_at(surface, box.text_font, BUTTON_LABELS[button], r.x + r.w / 2, r.y + r.h / 2, TEXT_COLOUR, false);
}

void draw(prompt_box& box) {
    // Cleared before anything can fail, so a missing surface is not retried at each pass; the next
    // event that asks for a redraw tries again.
    box.needs_draw = false;
    // Fetched anew for each drawing, since SDL invalidates a window's surface when the window is
    // resized.
    SDL_Surface* surface = SDL_GetWindowSurface(box.window);
    if (surface == nullptr) return;
    fill(surface, {0, 0, surface->w, surface->h}, BACKGROUND);
    // Without a window manager there is no decoration to set the box off.
    frame(surface, {0, 0, surface->w, surface->h}, 1, BUTTON_BORDER);
    disc(surface, ICON_CENTER_X, ICON_CENTER_Y, ICON_RADIUS, ICON_COLOUR);
    text_at(surface, box.icon_font, "?", ICON_CENTER_X, ICON_CENTER_Y, ICON_MARK, false);
    text_at(surface, box.text_font, box.text, TEXT_X, ICON_CENTER_Y, TEXT_COLOUR, true);
    for (int b = 0; b < BUTTON_COUNT; ++b) draw_button(box, surface, b);
    SDL_UpdateWindowSurface(box.window);
}

// Works on key symbols, so Y and N follow the keyboard layout. Called from handle() after repeats
// and keys held since the opening have been filtered out.
void handle_key(prompt_box& box, const SDL_Keysym& key) {
    switch (key.sym) {
        case SDLK_y: box.finish(pf_answer::yes); break;
        case SDLK_n: box.finish(pf_answer::no); break;
        case SDLK_TAB:
        case SDLK_LEFT:
        case SDLK_RIGHT:
        case SDLK_UP:
        case SDLK_DOWN:
            // With two buttons, Tab and each arrow key come to the same thing: the focus goes to
            // the other one.
            box.focused = box.focused == YES_BUTTON ? NO_BUTTON : YES_BUTTON;
            box.needs_draw = true;
            break;
        case SDLK_RETURN:
        case SDLK_KP_ENTER:
        case SDLK_SPACE: box.finish(BUTTON_ANSWERS[box.focused]); break;
        case SDLK_ESCAPE: box.finish(pf_answer::no); break;  // a Yes/No box: Escape leaves things as they are
        default: break;
    }
}

// A click answers on release, and when press and release hit the same button. Pressing at (100,
// 90) on Yes and releasing at (200, 90) on No gives no answer, but the focus stays on Yes, where
// the press put it.
void handle_mouse_button(prompt_box& box, const SDL_MouseButtonEvent& event) {
    if (event.button != SDL_BUTTON_LEFT) return;
    // Coordinates are relative to the event's own window, so a position in another window counts
    // as a miss.
    const int hit = event.windowID == box.window_id ? button_at(event.x, event.y) : NO_BUTTON_HIT;
    if (event.type == SDL_MOUSEBUTTONDOWN) {
        if (hit == NO_BUTTON_HIT) return;
        box.pressed = hit;
        box.pressed_inside = true;
        box.focused = hit;
    } else {
        // The first test matters: a press and a release that both miss would compare equal at -1
        // and index BUTTON_ANSWERS with it.
        if (box.pressed != NO_BUTTON_HIT && hit == box.pressed) box.finish(BUTTON_ANSWERS[hit]);
        box.pressed = NO_BUTTON_HIT;
    }
    box.needs_draw = true;
}

// Follows the pointer while a button is pressed and asks for a redraw just when it crosses that
// button's edge, not at each movement.
void handle_motion(prompt_box& box, const SDL_MouseMotionEvent& event) {
    if (box.pressed == NO_BUTTON_HIT || event.windowID != box.window_id) return;
    const bool inside = button_at(event.x, event.y) == box.pressed;
    if (inside != box.pressed_inside) {
        box.pressed_inside = inside;
        box.needs_draw = true;
    }
}

// Events of the box drive it; of the owner's only exposure gets through,
// since the owner takes no input while the box is up.
void handle_window_event(prompt_box& box, const SDL_WindowEvent& event) {
    if (event.windowID == box.window_id) {
        if (event.event == SDL_WINDOWEVENT_CLOSE)
            box.finish(pf_answer::no);  // like Escape
        else
            box.needs_draw = true;
        return;
    }
    if (event.event != SDL_WINDOWEVENT_EXPOSED) return;
    if (native_window* w = find_window(event.windowID)) handle_expose(w);
}

// A repeat, or the press of a key held since before the box opened.
bool is_held_from_before(const prompt_box& box, const SDL_KeyboardEvent& key) {
    // Dropping repeats also keeps a held Tab from flipping the focus back and forth.
    if (key.repeat != 0) return true;
    const SDL_Scancode code = key.keysym.scancode;
    return code < SDL_NUM_SCANCODES && box.held_at_open[code];
}

// Copies the key state, because SDL's array is live and changes as events are processed. Must run
// before the box is shown: afterwards the owner's loss of focus has reset the keys.
void note_held_keys(prompt_box& box) {
    int count = 0;
    const Uint8* state = SDL_GetKeyboardState(&count);
    for (int code = 0; code < count && code < SDL_NUM_SCANCODES; ++code) box.held_at_open[code] = state[code] != 0;
}

void handle(prompt_box& box, const SDL_Event& event) {
    switch (event.type) {
        // A request to quit the program is no answer, so it gives failed, unlike closing the box,
        // which gives no.
        case SDL_QUIT: box.finish(pf_answer::failed); break;
        case SDL_WINDOWEVENT: handle_window_event(box, event.window); break;
        case SDL_KEYDOWN:
            if (event.key.windowID == box.window_id && !is_held_from_before(box, event.key)) handle_key(box, event.key.keysym);
            break;
        case SDL_KEYUP:
            // A release reported for another window leaves the mark set, so the reset at the
            // owner's loss of focus does not make a held key count as newly pressed.
            if (event.key.windowID == box.window_id && event.key.keysym.scancode < SDL_NUM_SCANCODES)
                box.held_at_open[event.key.keysym.scancode] = false;
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: handle_mouse_button(box, event.button); break;
        case SDL_MOUSEMOTION: handle_motion(box, event.motion); break;
        default: break;
    }
}

void report_failure(const char* reason) { std::fprintf(stderr, "grainview: cannot show the prompt: %s\n", reason); }

// Opens the same file twice, since a TTF_Font has one size and style. SDL_ttf must already be
// initialised. On failure a font that did open stays in the box for close_box() to release.
bool open_fonts(prompt_box& box) {
    char path[FONT_PATH_CAPACITY];
    if (!find_font_file(FONT_PATTERN, path, sizeof path)) {
        report_failure("no sans font found");
        return false;
    }
    box.text_font = TTF_OpenFont(path, TEXT_POINT_SIZE);
    box.icon_font = TTF_OpenFont(path, ICON_POINT_SIZE);
    if (box.text_font == nullptr || box.icon_font == nullptr) {
        report_failure(TTF_GetError());
        return false;
    }
    TTF_SetFontStyle(box.icon_font, TTF_STYLE_BOLD);
    return true;
}

// The box sits centred over its owner.
void box_position(const native_window* owner, int* x, int* y) {
    // Without an owner the position is left to SDL, which centres the box on the display.
    if (owner == nullptr) {
        *x = *y = static_cast<int>(SDL_WINDOWPOS_CENTERED);
        return;
    }
    // An owner at (100, 50) of 800 x 600 puts the box at x = 100 + 520 / 2 = 360 and y = 50 + 476
    // / 2 = 288. An owner smaller than the box gives a negative offset, so the box overhangs it
    // evenly.
    int owner_x = 0, owner_y = 0, owner_w = 0, owner_h = 0;
    SDL_GetWindowPosition(owner->window, &owner_x, &owner_y);
    SDL_GetWindowSize(owner->window, &owner_w, &owner_h);
    *x = owner_x + (owner_w - BOX_WIDTH) / 2;
    *y = owner_y + (owner_h - BOX_HEIGHT) / 2;
}

// Builds the box step by step and may stop halfway, leaving what it made in box; the caller runs
// close_box() on failure as well.
bool open_box(prompt_box& box, const native_window* owner, const char* caption) {
    if (!open_fonts(box)) return false;
    int x = 0, y = 0;
    box_position(owner, &x, &y);
    // The hint is read when a window is created, so it is set just before and reset just after;
    // otherwise windows created later would be dialogs too.
    SDL_SetHint(SDL_HINT_X11_WINDOW_TYPE, "_NET_WM_WINDOW_TYPE_DIALOG");
    // Created hidden so that its class and its tie to the owner are in place before the window
    // manager first sees it.
    box.window = SDL_CreateWindow(caption != nullptr ? caption : "", x, y, BOX_WIDTH, BOX_HEIGHT,
                                  SDL_WINDOW_HIDDEN | SDL_WINDOW_SKIP_TASKBAR);
    SDL_SetHint(SDL_HINT_X11_WINDOW_TYPE, nullptr);
    if (box.window == nullptr) {
        report_failure(SDL_GetError());
        return false;
    }
    box.window_id = SDL_GetWindowID(box.window);
    // Gets the surface once before showing, so that a window that cannot be drawn is reported as a
    // failure instead of appearing blank.
    if (SDL_GetWindowSurface(box.window) == nullptr) {
        report_failure(SDL_GetError());
        return false;
    }
    set_window_class(box.window, PROMPT_CLASS);
    if (owner != nullptr) SDL_SetWindowModalFor(box.window, owner->window);
    // Shown before it is focused, because focus_window() wants a mapped window.
    SDL_ShowWindow(box.window);
    focus_window(box.window);
    return true;
}

// Copes with a box opened in part. The reset drops the released pointers, so a second call does
// nothing, but it also puts answer back to failed: read the answer first.
void close_box(prompt_box& box) {
    if (box.window != nullptr) SDL_DestroyWindow(box.window);
    if (box.text_font != nullptr) TTF_CloseFont(box.text_font);
    if (box.icon_font != nullptr) TTF_CloseFont(box.icon_font);
    box = prompt_box{};
}

}  // namespace

// Runs the whole prompt in the caller's thread: records the held keys, opens the box, loops until
// a handler calls finish(), then releases the box and hands the focus back to the owner.
pf_answer run_prompt(native_window* owner, const char* text, const char* caption) {
    prompt_box box;
    note_held_keys(box);
    box.text = text != nullptr ? text : "";
    if (!open_box(box, owner, caption)) {
        close_box(box);
        return pf_answer::failed;
    }
    while (!box.answered) {
        // Looked at once per pass, so an interruption is noticed within about one tick while no
        // events arrive.
        if (pf_wait_interrupted()) {
            box.finish(pf_answer::failed);
            break;
        }
        pf_serve_modal();
        if (box.needs_draw) draw(box);
        SDL_Event event;
        // A timeout goes round again to serve the core. After an event the queue is emptied before
        // the next drawing, so a burst of mouse movement costs one redraw, and events behind the
        // answer are left in the queue.
        if (!SDL_WaitEventTimeout(&event, MODAL_TICK_MS)) continue;
        handle(box, event);
        while (!box.answered && SDL_PollEvent(&event)) handle(box, event);
    }
    // Taken out before close_box() resets the box.
    const pf_answer answer = box.answer;
    close_box(box);
    if (owner != nullptr) focus_window(owner->window);
    return answer;
}

}  // namespace gv_sdl
