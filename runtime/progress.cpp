/*
 * Writes frame times to standard output and a rate-limited progress report to stderr. The
 * constructor settles the mode once, and update() then returns early until an interval has passed
 * since the last report. finish() erases a drawn terminal line, so a caller runs it before
 * printing anything else that could land on that line.
 */
#include "runtime/progress.h"

#include "output/number_text.h"
#include "output/output_file.h"
#include "runtime/signals.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

constexpr double REDRAW_SECONDS = 0.25;
constexpr double BYTES_PER_MB = 1e6;

double now_seconds() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

}  // namespace

void print_time_line(double time) {
    // The 8 leaves room for "time " (5) and the newline (1) around the number.
    char line[8 + FIXED_TEXT_MAX];
    char* out = line;
    for (const char* p = "time "; *p; ++p) *out++ = *p;
    out = format_fixed(time, out);
    *out++ = '\n';
    std::fwrite(line, 1, static_cast<std::size_t>(out - line), stdout);
    if (std::fflush(stdout) == 0) return;
    // Only a closed pipe stops the run; other failures, such as a full disk, are just noted.
    if (errno == EPIPE) request_stop(SIGPIPE);
    note_standard_output_failure();
}

// Quiet wins over an interval, and an interval over the terminal test. interval_ reads mode_, so
// mode_ must stay declared before it.
progress_line::progress_line(std::int64_t total_bytes, double interval_seconds, bool quiet)
    : mode_(quiet                    ? mode::off
            : interval_seconds > 0.0 ? mode::plain
            : isatty(STDERR_FILENO)  ? mode::terminal
                                     : mode::off),
      total_(total_bytes),
      interval_(mode_ == mode::plain ? interval_seconds : REDRAW_SECONDS),
      start_(now_seconds()),
      last_draw_(start_) {}

void progress_line::update(long frames, std::uint64_t bytes, double frame_time) {
    if (mode_ == mode::off) return;
    const double now = now_seconds();
    if (now - last_draw_ < interval_) return;
    last_draw_ = now;
    // A file that grew while read (--follow) may hold more than its size at the start.
    if (total_ > 0 && bytes > static_cast<std::uint64_t>(total_)) bytes = static_cast<std::uint64_t>(total_);
    const double mb = static_cast<double>(bytes) / BYTES_PER_MB;
    // The divisor is at least one interval, since last_draw_ starts at start_, so it is never
    // zero. 50 MB after 2 s gives 25 MB/s.
    const double rate = mb / (now - start_);
    if (mode_ == mode::plain) {
        if (total_ > 0)
            std::fprintf(stderr, "grainview: frame %ld, time %g, %.0f of %.0f MB read, %.0f MB/s\n", frames, frame_time,
                         mb, static_cast<double>(total_) / BYTES_PER_MB, rate);
        else
            std::fprintf(stderr, "grainview: frame %ld, time %g, %.0f MB read, %.0f MB/s\n", frames, frame_time, mb,
                         rate);
        std::fflush(stderr);
        return;
    }
    // A total of 0 also takes the branch without a percentage, which avoids dividing by zero.
    if (total_ > 0)
        std::fprintf(stderr, "\rgrainview: %3.0f%%  %ld frames  %.0f MB/s\033[K",
                     100.0 * static_cast<double>(bytes) / static_cast<double>(total_), frames, rate);
    else
        std::fprintf(stderr, "\rgrainview: %ld frames  %.0f MB/s\033[K", frames, rate);
    std::fflush(stderr);
    // Set in terminal mode only, so finish() puts no escape codes in a plain log.
    shown_ = true;
}

void progress_line::finish() {
    if (!shown_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    shown_ = false;
}
