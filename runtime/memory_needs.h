// What a run's grid takes in memory, and which message an allocation that
// fails gets.
#pragma once

#include "core/frame_store.h"

#include <cstdint>
#include <string>

// The bytes a run takes for each point the store holds: its count and
// offset, the sums and the one entry (an id and a value) that a point of a
// grain holds; and for each point of the grid, the picture's grey of a
// frame taken whole, and the grain field when the statistics need it.
inline constexpr std::uint64_t BYTES_PER_HELD_POINT = 1 + 2 + 8 + (4 + 8);
inline constexpr std::uint64_t GREY_BYTES = 4;
inline constexpr std::uint64_t GRAIN_FIELD_BYTES = 4 + 1;
// A run of `grid` whose store holds slab_points at a time.
std::uint64_t run_bytes(const grid_size& grid, std::size_t slab_points, bool grain_field);

// False with the out-of-memory message when the run's `bytes` would not
// fit in the address space this process has left (its RLIMIT_AS less what
// it has mapped, the system's user address space), so that such a run is
// refused before its first large allocation.
bool grid_fits(const grid_size& grid, std::uint64_t bytes, std::string& error);

// Between these calls the run makes its state for the grid: an allocation
// that fails meanwhile is put down to the grid in out_of_memory_message().
void begin_grid_state(const grid_size& grid, std::uint64_t bytes);
void end_grid_state();

// "out of memory (grid 1200^3 needs about 47 GB)" while the grid's state is
// being made, else "out of memory".
std::string out_of_memory_message();
