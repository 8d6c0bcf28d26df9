// Progress on stderr while frames are read. On a terminal: one line redrawn
// a few times a second (percent of the input when its size is known, frames
// so far, MB/s) and erased at the end. With an interval (--progress): a
// plain line every interval, terminal or not, for batch logs.
#pragma once

#include <cstdint>

// "time <frame time>" on standard output, delivered at once. When no one
// reads standard output any more (`| head -1`), the run stops as for a
// stop signal, and the failure is noted for the run's end.
void print_time_line(double time);

class progress_line {
public:
    // total_bytes < 0: the size is not known. interval_seconds > 0 asks for
    // plain lines; quiet shows nothing at all.
    progress_line(std::int64_t total_bytes, double interval_seconds = 0.0, bool quiet = false);
    ~progress_line() { finish(); }
    progress_line(const progress_line&) = delete;
    progress_line& operator=(const progress_line&) = delete;

    void update(long frames, std::uint64_t bytes, double frame_time);
    // The total turned out not to be what is counted (compressed input, a
    // pipe): from now on no total and no percentage.
    void forget_total() { total_ = -1; }
    // Erases the terminal line (it comes back with the next update).
    void finish();

private:
    enum class mode { off, terminal, plain };
    mode mode_;
    bool shown_ = false;
    std::int64_t total_;
    double interval_;
    double start_;
    double last_draw_;
};
