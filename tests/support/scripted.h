// A backend for tests: events arrive at given poll numbers, prompts take
// their answers from a queue, and a log records what the core asked for.
//
// A poll is one pump without waiting (one pf_peek_message). A pump that
// waits delivers the next group of events (those sharing the next poll
// number) at once; with nothing scripted left it counts a stall and asks the
// window to close, so that a test waiting on the window cannot hang.
#pragma once

#include "platform/backend.h"

#include <functional>
#include <string>
#include <vector>

// The backend itself, for gw_choose_backend or pf_open_display.
extern const pf_backend pf_backend_scripted;

enum class pf_script_event_kind { close, key, system_key, expose, other };

struct pf_script_event {
    int at_poll;  // delivered by the first poll whose number is at least this
    pf_script_event_kind kind;
    int key = 'q';
};

struct pf_script_prompt {
    pf_answer answer;
    // Called first, when the box comes up.
    std::function<void()> on_show = {};
    // Delivered to the owner while the box is up, before the modal loop runs.
    std::vector<pf_script_event> while_up = {};
    // Called after the modal loop has run, while the box is still up.
    std::function<void()> inspect = {};
};

struct pf_script {
    std::vector<pf_script_event> events;
    std::vector<pf_script_prompt> prompts;  // with none left a prompt answers yes
    int caption_height = 0;
    int frame_thickness = 0;
    bool display_fails = false;
    bool window_fails = false;
};

struct pf_script_window {
    std::string class_name;
    std::string title;
    int x, y, client_width, client_height;
};

struct pf_script_prompt_shown {
    std::string text;
    std::string caption;
    bool owner_known;  // the owner is the window this backend made
};

struct pf_script_log {
    std::vector<std::string> calls;  // create, raise, show, destroy, prompt, in order
    std::vector<pf_script_window> windows;
    std::vector<pf_script_prompt_shown> prompts;
    int polls = 0;
    int waits = 0;
    int stalls = 0;
    int unscripted_prompts = 0;
    int presents = 0;  // pixels_changed calls
    int forced_presents = 0;
};

// Replaces the script and clears the log.
void pf_scripted_set(pf_script script);
const pf_script_log& pf_scripted_log();
int pf_scripted_events_left();
