// The one place where the program's messages are worded and printed.
//
// A file is always named quoted ('PATH'); a failure reads
// "cannot <verb> 'PATH': <reason>". Messages go to stderr as one line,
// "grainview: <message>". Every name or text a message repeats from the
// user passes through printable_text(), so that none breaks the line or
// drives the terminal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The text with its control characters written out: \n, \r, \t, and
// \xHH for the other bytes below 0x20, for 0x7f and for the two bytes of
// each UTF-8 C1 control (U+0080 to U+009F). Anything else is kept as it is.
std::string printable_text(const std::string& text);

// 'PATH', printable: any name or text from the user that a message quotes.
std::string quoted_path(const std::string& path);

// "cannot <verb> 'PATH': <reason>"
std::string cannot(const char* verb, const std::string& path, const std::string& reason);
// The same with the reason of an errno value.
std::string cannot_errno(const char* verb, const std::string& path, int error_number);

// "out of memory"
std::string out_of_memory();
// "out of memory (grid WHAT needs about N GB)": what a grid of that many
// bytes needs, in GB rounded up (MB below 1 GB).
std::string out_of_memory(const std::string& grid, std::uint64_t bytes);

// The name that begins every line: "grainview" unless another program of
// the package sets its own.
void set_program_name(const char* name);
const char* program_name();

// Prints "grainview: <message>" on stderr, after flushing stdout so that the
// two streams keep their order on a terminal.
void report_error(const std::string& message);
// The same for a warning ("grainview: warning: <message>"); the run goes on.
// Quiet runs print none.
void report_warning(const std::string& message);
void set_quiet(bool quiet);
bool quiet();

// "frame 3 of 'b.txt' (frame 9 of the run)": a frame counted in its file
// and in the run, as the statistics count it.
std::string frame_in_run(long frame_in_file, const std::string& file, long frame_of_run);

// "frame times do not increase: frame 9 is at time 50, after time 60 of frame 8"
std::string time_not_increasing(const std::string& frame, double time, const std::string& previous_frame,
                                double previous_time);

// " (the file's frames hold N points: is --grid right?)", or "hold more
// than N points" when only a bound is known.
std::string grid_hint(long long points_per_frame, bool more_than = false);

// "entry count 16 is above the limit of 14 (--max-entries 16 allows it)";
// the option is named only while the count is within `most`.
std::string entry_count_limit_message(std::int32_t count, int limit, int most);

// "'grain_0.dat' already holds data: this run appends its blocks (--resume
// continues a stopped run instead)"
std::string appending_to_snapshots(const std::string& path);

// "checkpoints 200, 300 were not reached; the last frame is at time 150"
std::string checkpoints_not_reached(const std::vector<std::string>& names, double last_time);

// "checkpoint 60 took the frame at time 59.5, the first within the
// tolerance, but the next frame, at time 60.2, is nearer to it; --nearest
// takes the nearest frame"
std::string nearer_frame_after_checkpoint(const std::string& checkpoint, double taken_time, double next_time);

// "removed a snapshot block cut short from the end of 'grain_0.dat' (1200 bytes)"
std::string removed_cut_short_block(const std::string& path, long long bytes);

// "--stats is not supported yet (use grainview)": what grainview-mpi does
// not do yet.
std::string not_supported_yet(const std::string& what);

// "'f.txt' is not laid out as a time line and one line a point from frame 3
// on: rank 0 reads it alone from there (slower, the same results)"
std::string read_by_first_rank(const std::string& path, long frame);
