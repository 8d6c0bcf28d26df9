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
