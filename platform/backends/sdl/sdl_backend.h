// The SDL2 display backend's table. Only the module's entry point and the
// backend's own probe name it; the core takes it from the module.
#pragma once

#include "platform/backend.h"

extern const pf_backend pf_backend_sdl;
