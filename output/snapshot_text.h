// The text of a snapshot block in its three parts, for writers that put a
// block together from parts formatted in different places (each process of
// a parallel run formats the values of its own points):
//
//   time line:  the frame time in exponent form, one blank, CR LF
//   values:     every sum of squares in exponent form followed by two blanks
//   line end:   CR LF
//
// The parts one after another are the block snapshot_writer appends.
#pragma once

#include "output/number_text.h"

#include <cstddef>
#include <sys/types.h>

// The longest text of each part; the values' is per value.
inline constexpr std::size_t SNAPSHOT_TIME_LINE_MAX = EXPONENT_TEXT_MAX + 3;
inline constexpr std::size_t SNAPSHOT_VALUE_MAX = EXPONENT_TEXT_MAX + 2;
inline constexpr std::size_t SNAPSHOT_LINE_END_SIZE = 2;

// Each writes its part at out (no terminator) and returns the end.
char* snapshot_time_line(double time, char* out);
char* snapshot_values(const double* sums, std::size_t count, char* out);
char* snapshot_line_end(char* out);

// True when the text is a block whose parts were being written at their
// offsets when the writing stopped: a whole time line, then values with
// holes (NUL bytes, never written) and no line end, which is written last,
// once every part is in.
bool is_torn_block(const char* text, std::size_t size);

// A file's end is checked for such blocks by cut_short_block_at_end
// (output/snapshot.h).
