// One progress line on stderr while frames are read, only when stderr is a
// terminal: percent of the file (when its size is known), frames so far and
// MB/s, redrawn a few times a second and erased at the end.
#pragma once

#include <cstdint>

class progress_line {
public:
    explicit progress_line(std::int64_t total_bytes);
    ~progress_line() { finish(); }
    void update(long frames, std::uint64_t bytes);
    void finish();

private:
    bool enabled_;
    bool shown_ = false;
    std::int64_t total_;
    double start_;
    double last_draw_;
};
