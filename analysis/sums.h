// Per-point sums of squares of the current frame.
#pragma once

#include "core/frame_store.h"

// Fills sums[p] for every point p of the store: the squares of its entry
// values added in slot order starting from 0.0. sums holds store.points().
void sum_squares(const frame_store& store, double* sums);
