/*
 * Plays a script of window events and prompt answers to the core in place of a real platform, and
 * logs the calls it gets. The core calls in through the function table at the end, and events go
 * back out through deliver to the pf_notify functions. The script, the log, the two cursors and
 * the single window slot are shared globals, so pf_scripted_set has to come before the run it
 * describes.
 */
#include "support/scripted.h"

#include <cstddef>
#include <utility>

namespace {

struct scripted_window {
    pf_window* owner;
    bool used;
};

pf_script script;
pf_script_log trace;
std::size_t next_event = 0;
std::size_t next_prompt = 0;
scripted_window native{nullptr, false};

// An event that falls due while there is no window is dropped, although the pump has already moved
// past it.
void deliver(const pf_script_event& event) {
    if (!native.used) return;
    switch (event.kind) {
        case pf_script_event_kind::close: pf_notify_close(native.owner); break;
        case pf_script_event_kind::key: pf_notify_key(native.owner, event.key, false); break;
        case pf_script_event_kind::system_key: pf_notify_key(native.owner, event.key, true); break;
        case pf_script_event_kind::expose: pf_notify_expose(native.owner); break;
        case pf_script_event_kind::other: pf_notify_other(native.owner); break;
    }
}

bool open_display() { return !script.display_fails; }
void close_display() { native.used = false; }
int caption_height() { return script.caption_height; }
int frame_thickness() { return script.frame_thickness; }

void* create_window(pf_window* owner, const pf_native_window_desc* desc) {
    trace.calls.push_back("create");
    trace.windows.push_back({desc->class_name, desc->title, desc->x, desc->y, desc->client_width, desc->client_height});
    // The attempt is logged above even when it fails. A second window is refused until
    // destroy_window or close_display frees the slot.
    if (script.window_fails || native.used) return nullptr;
    native = {owner, true};
    return &native;
}

void destroy_window(void*) {
    trace.calls.push_back("destroy");
    native.used = false;
}

void show_window(void*) { trace.calls.push_back("show"); }
void raise_window(void*) { trace.calls.push_back("raise"); }

void pixels_changed(void*, const std::uint32_t*, int, int, int, bool force) {
    ++trace.presents;
    if (force) ++trace.forced_presents;
}

void pump_events(bool wait) {
    if (!wait) {
        ++trace.polls;
        // Events must be listed by rising at_poll, because the loop stops at the first one not yet
        // due: in the order 1, 3, 2 the last arrives at poll 3.
        while (next_event < script.events.size() && script.events[next_event].at_poll <= trace.polls)
            deliver(script.events[next_event++]);
        return;
    }
    ++trace.waits;
    if (next_event == script.events.size()) {
        ++trace.stalls;
        if (native.used) pf_notify_close(native.owner);
        return;
    }
    const int group = script.events[next_event].at_poll;
    while (next_event < script.events.size() && script.events[next_event].at_poll == group)
        deliver(script.events[next_event++]);
}

pf_answer prompt(void* owner, const char* text, const char* caption) {
    trace.calls.push_back("prompt");
    trace.prompts.push_back({text, caption, native.used && owner == &native});
    // An unscripted prompt returns at once, without running the modal loop.
    if (next_prompt == script.prompts.size()) {
        ++trace.unscripted_prompts;
        return pf_answer::yes;
    }
    const pf_script_prompt& entry = script.prompts[next_prompt++];
    if (entry.on_show) entry.on_show();
    for (const auto& event : entry.while_up) deliver(event);
    pf_serve_modal();
    if (entry.inspect) entry.inspect();
    return entry.answer;
}

}  // namespace

// It stands in for a screen: its windows count as watched, and its display
// and windows fail when the script says so.
const pf_backend pf_backend_scripted = {
    "scripted",    true,           true,        open_display, close_display,  caption_height, frame_thickness,
    create_window, destroy_window, show_window, raise_window, pixels_changed, pump_events,    prompt,
};

void pf_scripted_set(pf_script replacement) {
    // The window slot is left alone, so a window still open here makes the next create fail.
    script = std::move(replacement);
    trace = pf_script_log{};
    next_event = 0;
    next_prompt = 0;
}

const pf_script_log& pf_scripted_log() { return trace; }

int pf_scripted_events_left() { return static_cast<int>(script.events.size() - next_event); }
