// Snapshot files: grain_<t>.dat in the current directory, one block appended
// per checkpoint reached. A block is the frame time in exponent form and a
// blank, then a line of every sum of squares in exponent form followed by two
// blanks; lines end with CR LF.
#pragma once

#include <cstddef>
#include <string>

// The checkpoint schedule.
inline constexpr int CHECKPOINT_COUNT = 5;
inline constexpr int checkpoints[CHECKPOINT_COUNT] = {0, 60, 100, 200, 300};
inline constexpr double CHECKPOINT_TOL = 1.0;

// True when time lies within CHECKPOINT_TOL of checkpoint.
bool matches_checkpoint(double time, int checkpoint);

// "grain_<checkpoint>.dat".
std::string snapshot_name(int checkpoint);

// Formats the block for the current frame_time and sum_sq into a buffer
// owned by the module; returns its size.
std::size_t format_snapshot_block(const char** text);

// Appends the block of the current frame to the checkpoint's file with one
// write. On failure the file is left as it was and error says why. The
// block's flush to storage goes on in the background; its outcome is taken
// up by the next write_snapshot or by finish_snapshot_writes.
bool write_snapshot(int checkpoint, std::string& error);

// Waits for the last block's flush to storage. If it failed, the block is
// taken back out of its file and error says why.
bool finish_snapshot_writes(std::string& error);
