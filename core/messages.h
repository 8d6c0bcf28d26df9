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
