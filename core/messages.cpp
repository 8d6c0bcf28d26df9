/*
 * Failure texts are built in layers, cannot_errno calling cannot and that quoted_path, while
 * report_warning prints through report_error unless the run is quiet.
 */
#include "core/messages.h"

#include <cstdio>
#include <cstring>

std::string quoted_path(const std::string& path) { return "'" + path + "'"; }

std::string cannot(const char* verb, const std::string& path, const std::string& reason) {
    return std::string("cannot ") + verb + " " + quoted_path(path) + ": " + reason;
}

std::string cannot_errno(const char* verb, const std::string& path, int error_number) {
    // Copied into a std::string at once, since a later strerror call may overwrite its buffer.
    return cannot(verb, path, std::strerror(error_number));
}

void report_error(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "grainview: %s\n", message.c_str());
}

namespace {

// Silences warnings only; report_error never reads it.
bool quiet_run = false;

}  // namespace

void set_quiet(bool quiet) { quiet_run = quiet; }
bool quiet() { return quiet_run; }

void report_warning(const std::string& message) {
    if (!quiet_run) report_error("warning: " + message);
}
