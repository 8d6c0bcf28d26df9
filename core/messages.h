// The one place where the program's messages are worded and printed.
//
// A file is always named quoted ('PATH'); a failure reads
// "cannot <verb> 'PATH': <reason>". Messages go to stderr as one line,
// "grainview: <message>".
#pragma once

#include <string>

// 'PATH'
std::string quoted_path(const std::string& path);

// "cannot <verb> 'PATH': <reason>"
std::string cannot(const char* verb, const std::string& path, const std::string& reason);
// The same with the reason of an errno value.
std::string cannot_errno(const char* verb, const std::string& path, int error_number);

// Prints "grainview: <message>" on stderr, after flushing stdout so that the
// two streams keep their order on a terminal.
void report_error(const std::string& message);
// The same for a warning ("grainview: warning: <message>"); the run goes on.
// Quiet runs print none.
void report_warning(const std::string& message);
void set_quiet(bool quiet);
bool quiet();
