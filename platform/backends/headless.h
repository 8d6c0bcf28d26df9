// The backend for running without a display. Named only where the lists of
// candidate backends are made, and by tests.
#pragma once

#include "platform/backend.h"

extern const pf_backend pf_backend_headless;
