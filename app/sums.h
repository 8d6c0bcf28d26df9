// Per-point sums of squares of the current frame.
#pragma once

#include "frame_store.h"

// One double per grid point, indexed like entry_count; rewritten every frame.
extern double sum_sq[GRID_N][GRID_N][GRID_N];

// Fills sum_sq from frame_store: for each point, the squares of its entry
// values added in slot order starting from 0.0.
void sum_squares();
