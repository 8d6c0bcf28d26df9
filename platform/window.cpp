/*
 * Keeps a fixed pool of windows with their client pixels, the registered classes and one message
 * ring, all in file-level state shared by the display backend and the message loop. Native events
 * come in through the pf_notify_ functions, which queue messages or mark damage; pf_get_message
 * hands them out and pf_dispatch_message runs the window's procedure. Drawing goes through window
 * surfaces, whose listener passes changes on to the backend. A display must be open before a class
 * is registered, and the class registered before its windows are created.
 */
#include "platform/window.h"

#include "platform/pf_test_hooks.h"
#include "platform/pixel_buffer.h"

#include <algorithm>
#include <cstring>
#include <memory>

// One slot of the windows array, reused after release. The serial tells successive occupants
// apart: if window 5 is destroyed and its slot goes to window 6, a queued message carrying 5 no
// longer matches and is not delivered.
struct pf_window {
    pf_pixel_buffer pixels;
    int width;
    int height;
    pf_window_proc proc;
    std::uint32_t background;
    void* native;
    std::uint32_t serial;
    bool live;
    bool damaged;
    bool erase_pending;
};

namespace {

constexpr int MAX_WINDOWS = 8;
constexpr int MAX_CLASSES = 8;
constexpr int CLASS_NAME_CAPACITY = 64;
constexpr int QUEUE_CAPACITY = 512;
constexpr int MAX_CLIENT_SIDE = PF_MAX_BITMAP_SIDE;

struct class_entry {
    char name[CLASS_NAME_CAPACITY];
    pf_window_proc proc;
    std::uint32_t background;
    bool used;
};

// Fixed ring of pending messages; the repaint request is not stored here but
// made from a window's damage when the ring is empty.
struct message_ring {
    pf_message items[QUEUE_CAPACITY];
    // Index of the oldest message; the next free slot is (head + count) % QUEUE_CAPACITY. With
    // head 510 and count 4 the messages lie in 510, 511, 0 and 1, and the next goes into 2.
    int head = 0;
    int count = 0;

    bool push_back(const pf_message& message) {
        if (count == QUEUE_CAPACITY) return false;
        items[(head + count) % QUEUE_CAPACITY] = message;
        ++count;
        return true;
    }
    bool push_front(const pf_message& message) {
        if (count == QUEUE_CAPACITY) return false;
        head = (head + QUEUE_CAPACITY - 1) % QUEUE_CAPACITY;
        items[head] = message;
        ++count;
        return true;
    }
    bool pop_front(pf_message* message) {
        if (count == 0) return false;
        *message = items[head];
        head = (head + 1) % QUEUE_CAPACITY;
        --count;
        return true;
    }
    void clear() { head = count = 0; }
};

pf_window windows[MAX_WINDOWS];
class_entry classes[MAX_CLASSES];
message_ring queue;
const pf_backend* active = nullptr;
pf_window* modal_owner = nullptr;
std::uint32_t next_serial = 1;

// The range is checked before live is read, so a null or foreign pointer is not dereferenced. The
// result says only that the slot is occupied, not that the same window still occupies it; the
// serial settles that.
bool alive(const pf_window* window) {
    return window != nullptr && window >= windows && window < windows + MAX_WINDOWS && window->live;
}

bool any_window() {
    return std::any_of(std::begin(windows), std::end(windows), [](const pf_window& w) { return w.live; });
}

class_entry* find_class(const char* name) {
    for (auto& entry : classes)
        if (entry.used && std::strcmp(entry.name, name) == 0) return &entry;
    return nullptr;
}

pf_message make_message(pf_window* window, pf_message_kind kind, std::intptr_t param_a, std::intptr_t param_b) {
    return {window, window ? window->serial : 0, kind, param_a, param_b};
}

bool is_input(pf_message_kind kind) {
    return kind == pf_message_kind::key_down || kind == pf_message_kind::system_key ||
           kind == pf_message_kind::character || kind == pf_message_kind::close;
}

// The queue first; a repaint request only when nothing else is pending.
bool take_pending(pf_message* message) {
    if (queue.pop_front(message)) return true;
    for (auto& window : windows) {
        // The damage flag stays set here, so the request repeats whenever the ring is empty until
        // pf_begin_paint or pf_validate_window clears it. A procedure that does neither keeps
        // pf_get_message from reaching its wait and later slots from being served.
        if (window.live && window.damaged) {
            *message = make_message(&window, pf_message_kind::repaint, 0, 0);
            return true;
        }
    }
    return false;
}

// Frees the slot without sending a destroy message. Surfaces are detached before the pixels are
// freed, because they draw through a plain pointer to them.
void release_window(pf_window& window) {
    if (active != nullptr && window.native != nullptr) active->destroy_window(window.native);
    pf_detach_window_surfaces(&window);  // the window is its surfaces' listener context
    window.pixels.reset();
    window.native = nullptr;
    window.live = false;
}

// Tells the backend that a window's client pixels changed.
void pixels_changed(pf_window* window, bool force) {
    if (active == nullptr || !alive(window)) return;
    active->pixels_changed(window->native, window->pixels.get(), window->width, window->height, window->width, force);
}

// The listener of a window's surfaces; the context is the window.
void client_changed(void* window, bool force) { pixels_changed(static_cast<pf_window*>(window), force); }

pf_surface* window_surface(pf_window* window) {
    const pf_pixels client{window->pixels.get(), window->width, window->height, window->width};
    return pf_create_window_surface(client, pf_change_listener{client_changed, window});
}

void close_display() {
    if (active == nullptr) return;
    // Windows go first, while active is still set, because release_window needs the backend to
    // destroy their native side.
    for (auto& window : windows)
        if (window.live) release_window(window);
    active->close_display();
    active = nullptr;
}

// Printable ASCII and the control keys that carry a character.
bool makes_character(std::intptr_t key) {
    constexpr std::intptr_t BACKSPACE = 0x08, TAB = 0x09, RETURN = 0x0D, ESCAPE = 0x1B, DELETE = 0x7F;
    return (key >= 0x20 && key < DELETE) || key == BACKSPACE || key == TAB || key == RETURN || key == ESCAPE;
}

}  // namespace

const pf_backend* pf_open_display(const pf_backend* const* candidates, int count) {
    // The current display closes before a candidate is tried, so if none opens there is no active
    // one left. Registered classes and queued messages survive; pf_dispatch_message discards those
    // meant for the closed windows.
    close_display();
    for (int i = 0; i < count; ++i) {
        if (candidates[i] != nullptr && candidates[i]->open_display()) {
            active = candidates[i];
            return active;
        }
    }
    return nullptr;
}

const pf_backend* pf_active_backend() { return active; }

int pf_caption_height() { return active ? active->caption_height() : 0; }
int pf_frame_thickness() { return active ? active->frame_thickness() : 0; }

bool pf_register_class(const pf_window_class* window_class) {
    if (active == nullptr || window_class == nullptr || window_class->name == nullptr || window_class->proc == nullptr)
        return false;
    const std::size_t length = std::strlen(window_class->name);
    // A name has at most 63 characters, so that the length + 1 bytes copied below, terminator
    // included, fit the array.
    if (length == 0 || length >= CLASS_NAME_CAPACITY || find_class(window_class->name) != nullptr) return false;
    for (auto& entry : classes) {
        if (entry.used) continue;
        std::memcpy(entry.name, window_class->name, length + 1);
        entry.proc = window_class->proc;
        entry.background = window_class->background;
        entry.used = true;
        return true;
    }
    return false;
}

bool pf_unregister_class(const char* name) {
    class_entry* entry = name ? find_class(name) : nullptr;
    if (entry == nullptr) return false;
    // Windows already made are unaffected: each copied the procedure and background when it was
    // created.
    entry->used = false;
    return true;
}

pf_window* pf_create_window(const char* class_name, const char* title, int x, int y, int outer_width,
                            int outer_height) {
    const class_entry* entry = class_name ? find_class(class_name) : nullptr;
    if (active == nullptr || entry == nullptr) return nullptr;
    const int frame = active->frame_thickness();
    // With frame 4 and caption 20, an outer size of 648 x 508 gives a client area of 648 - 8 = 640
    // by 508 - 20 - 8 = 480.
    const int client_width = outer_width - 2 * frame;
    const int client_height = outer_height - active->caption_height() - 2 * frame;
    if (client_width < 1 || client_height < 1 || client_width > MAX_CLIENT_SIDE || client_height > MAX_CLIENT_SIDE)
        return nullptr;
    auto slot = std::find_if(std::begin(windows), std::end(windows), [](const pf_window& w) { return !w.live; });
    if (slot == std::end(windows)) return nullptr;
    pf_window& window = *slot;
    window.pixels = pf_zeroed_pixels(static_cast<std::size_t>(client_width) * static_cast<std::size_t>(client_height));
    if (!window.pixels) return nullptr;
    window.width = client_width;
    window.height = client_height;
    window.proc = entry->proc;
    window.background = entry->background;
    window.serial = next_serial++;
    window.damaged = false;
    window.erase_pending = false;
    // Set before the backend call, so that a pf_notify_ call for this window during create_window
    // is accepted; undone below if creation fails.
    window.live = true;
    const pf_native_window_desc desc{class_name, title ? title : "", x, y, client_width, client_height};
    window.native = active->create_window(&window, &desc);
    if (window.native == nullptr) {
        window.pixels.reset();
        window.live = false;
        return nullptr;
    }
    return &window;
}

void pf_show_window(pf_window* window) {
    if (!alive(window)) return;
    active->show_window(window->native);
    window->damaged = true;
    window->erase_pending = true;
}

void pf_set_foreground_window(pf_window* window) {
    if (alive(window)) active->raise_window(window->native);
}

bool pf_destroy_window(pf_window* window) {
    if (!alive(window)) return false;
    // The procedure runs while the window is still live, so it can use its pixels and surfaces. It
    // may also cause the release itself, by opening another display for example, hence the second
    // check.
    window->proc(window, pf_message_kind::destroy, 0, 0);
    if (alive(window)) release_window(*window);
    return true;
}

bool pf_is_window(const pf_window* window) { return alive(window); }

pf_pixels pf_window_client(const pf_window* window) {
    if (!alive(window)) return {nullptr, 0, 0, 0};
    return {window->pixels.get(), window->width, window->height, window->width};
}

bool pf_has_damage(const pf_window* window) { return alive(window) && window->damaged; }

void pf_validate_window(pf_window* window) {
    // Withdraws the repaint but leaves erase_pending, so the erase still happens at the next
    // pf_begin_paint.
    if (alive(window)) window->damaged = false;
}

pf_surface* pf_begin_paint(pf_window* window) {
    if (!alive(window)) return nullptr;
    // Cleared before drawing, so an expose that arrives during painting marks the window again and
    // brings another repaint.
    window->damaged = false;
    if (window->erase_pending) {
        window->erase_pending = false;
        std::fill_n(window->pixels.get(), static_cast<std::size_t>(window->width) * window->height, window->background);
        pixels_changed(window, true);
    }
    return window_surface(window);
}

void pf_end_paint(pf_surface* surface) { pf_free_window_surface(surface); }

pf_surface* pf_get_window_surface(pf_window* window) { return alive(window) ? window_surface(window) : nullptr; }

void pf_release_window_surface(pf_surface* surface) { pf_free_window_surface(surface); }

bool pf_post_message(pf_window* window, pf_message_kind kind, std::intptr_t param_a, std::intptr_t param_b) {
    if (window != nullptr && !alive(window)) return false;
    return queue.push_back(make_message(window, kind, param_a, param_b));
}

namespace {

bool (*wait_interrupt)() = nullptr;

}  // namespace

void pf_set_wait_interrupt(bool (*interrupted)()) { wait_interrupt = interrupted; }

bool pf_wait_interrupted() { return wait_interrupt != nullptr && wait_interrupt(); }

void pf_post_quit(int exit_code) { queue.push_back(make_message(nullptr, pf_message_kind::quit, exit_code, 0)); }

bool pf_peek_message(pf_message* message) {
    if (active != nullptr) active->pump_events(false);
    return take_pending(message);
}

bool pf_get_message(pf_message* message) {
    for (;;) {
        // Pending messages come before the stop conditions, so what is already queued is still
        // delivered when the interrupt is set or no window is left.
        if (take_pending(message)) return message->kind != pf_message_kind::quit;
        if (active == nullptr || !any_window() || pf_wait_interrupted()) {
            *message = make_message(nullptr, pf_message_kind::quit, 0, 0);
            return false;
        }
        active->pump_events(true);
    }
}

void pf_translate_message(const pf_message* message) {
    // Goes to the front so that the character comes out ahead of keys already queued. The serial
    // is copied from the message, not read from the window, so a character for a replaced window
    // is discarded like its key.
    if (message->kind == pf_message_kind::key_down && makes_character(message->param_a))
        queue.push_front({message->window, message->window_serial, pf_message_kind::character, message->param_a, 0});
}

std::intptr_t pf_dispatch_message(const pf_message* message) {
    pf_window* window = message->window;
    // The alive test comes first because it guards the read of serial; a message without a window
    // also ends here.
    if (!alive(window) || window->serial != message->window_serial) return 0;
    return window->proc(window, message->kind, message->param_a, message->param_b);
}

std::intptr_t pf_default_proc(pf_window*, pf_message_kind, std::intptr_t, std::intptr_t) { return 0; }

int pf_pending_messages() { return queue.count; }

pf_answer pf_prompt(pf_window* owner, const char* text, const char* caption) {
    if (active == nullptr || !alive(owner)) return pf_answer::failed;
    // Kept so that a prompt opened by a procedure running during another prompt puts the outer
    // owner back when it ends.
    pf_window* outer_owner = modal_owner;
    modal_owner = owner;
    const pf_answer answer = active->prompt(owner->native, text ? text : "", caption ? caption : "");
    // Must run before modal_owner is restored, because pf_serve_modal compares against it to
    // decide what to drop.
    pf_serve_modal();  // input that arrived while the box was up goes nowhere
    modal_owner = outer_owner;
    return answer;
}

void pf_serve_modal() {
    // Only what is queued now: messages posted while serving wait for the next call.
    pf_message message;
    // With 3 messages queued and a procedure posting a fourth, the fourth stays. The pop is still
    // tested because a procedure may itself take messages from the ring.
    for (int remaining = queue.count; remaining > 0 && queue.pop_front(&message); --remaining) {
        if (message.kind == pf_message_kind::quit) {
            // There is room, since the pop has just freed a slot; the quit moves behind whatever
            // else is queued.
            queue.push_back(message);  // the modal loop does not end the thread's loop
        } else if (!(is_input(message.kind) && message.window == modal_owner)) {
            pf_dispatch_message(&message);
        }
    }
    // Damage is not in the ring, so it is served here, at most once per window and call; a window
    // its procedure leaves damaged does not loop.
    for (auto& window : windows) {
        if (!window.live || !window.damaged) continue;
        const pf_message repaint = make_message(&window, pf_message_kind::repaint, 0, 0);
        pf_dispatch_message(&repaint);
    }
}

void pf_notify_close(pf_window* window) { pf_post_message(window, pf_message_kind::close, 0, 0); }

void pf_notify_key(pf_window* window, int key, bool system_key) {
    pf_post_message(window, system_key ? pf_message_kind::system_key : pf_message_kind::key_down, key, 0);
}

void pf_notify_expose(pf_window* window) {
    // A flag rather than a queued message: several exposes before the next paint merge into one
    // repaint, and a full ring cannot lose them.
    if (alive(window)) window->damaged = true;
}

void pf_notify_other(pf_window* window) { pf_post_message(window, pf_message_kind::other, 0, 0); }

void pf_reset() {
    close_display();
    // Covers empty slots too; active is null by now, so no backend is called.
    for (auto& window : windows) release_window(window);
    for (auto& entry : classes) entry.used = false;
    queue.clear();
    modal_owner = nullptr;
    wait_interrupt = nullptr;
    pf_reset_surfaces();
}
