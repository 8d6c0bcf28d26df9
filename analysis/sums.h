// Per-point sums of squares of the current frame.
#pragma once

#include "core/frame_store.h"

// Fills sums[p - store.first_held()] for every point p the store holds:
// the squares of its entry values added in slot order starting from 0.0.
// sums holds store.held() values.
void sum_squares(const frame_store& store, double* sums);
