// The SDL backend's modal Yes/No box.
#pragma once

#include "platform/backend.h"
#include "platform/backends/sdl/sdl_window.h"

namespace gv_sdl {

// X11 class of the prompt box, so that it can be told apart from the
// window that owns it.
inline constexpr const char* PROMPT_CLASS = "grainview-prompt";

// Shows a box with a question icon, the text, the buttons Yes (default) and
// No, and waits for the answer. While it is up the core's repaint requests
// are served and the owner's key and close input is dropped. Escape and
// closing the box give failed, as does a box that cannot be made.
pf_answer run_prompt(native_window* owner, const char* text, const char* caption);

}  // namespace gv_sdl
