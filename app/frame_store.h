// The frame store: the frame read last, in static storage for the whole run.
//
// Grid arrays are indexed [i][j][k], i outermost as in the frame file.
// Entry arrays carry the entry slot first; slots run from 1 to a point's
// count, slot 0 is never used, and slots above the count keep whatever an
// earlier frame left there.
#pragma once

#include <cstdint>

inline constexpr int GRID_N = 64;          // edge length of the periodic grid
inline constexpr int GRID_LAST = GRID_N - 1;  // largest grid index
inline constexpr int MAX_ENTRIES = 14;     // entries one point can hold
inline constexpr int GRID_POINTS = GRID_N * GRID_N * GRID_N;

struct frame_store_t {
    double frame_time;
    std::int32_t entry_count[GRID_N][GRID_N][GRID_N];
    std::int32_t entry_id[MAX_ENTRIES + 1][GRID_N][GRID_N][GRID_N];
    double entry_value[MAX_ENTRIES + 1][GRID_N][GRID_N][GRID_N];
};

// Written only by the frame reader.
extern frame_store_t frame_store;

// Flat views of one grid plane, point number 4096*i + 64*j + k.
inline const std::int32_t* count_plane() { return &frame_store.entry_count[0][0][0]; }
inline const double* value_plane(int slot) { return &frame_store.entry_value[slot][0][0][0]; }
inline const std::int32_t* id_plane(int slot) { return &frame_store.entry_id[slot][0][0][0]; }
