// How the frames of a file of one point a line are shared among ranks.
//
// The file is cut into P byte ranges, [size * r / P, size * (r + 1) / P).
// A line belongs to the rank whose range holds the line feed before it
// (line 0 to rank 0), so rank r holds the lines feeds_before[r] + 1 to
// feeds_before[r + 1], feeds_before[r] being the line feeds of the ranges
// before r. A frame is a time line and then one line per point. Each rank
// reads, of every frame, a run of consecutive points that begins at a
// multiple of frame_store::PAGE_POINTS: where its own lines begin, moved on
// to the next multiple (the rank before it takes the few lines between).
// The rank whose run begins at point 0 reads the frame's time line too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct byte_range {
    std::uint64_t begin;
    std::uint64_t end;
};

// Rank r's bytes of a file of `size` bytes shared by `ranks` ranks.
byte_range rank_bytes(std::uint64_t size, int rank, int ranks);

// The frames of `points` points the file holds when it is laid out as one
// time line and `points` point lines a frame, with `line_feeds` line feeds
// in all and a last line without one when it does not end in a line feed;
// 0 when the lines do not make whole frames so.
std::uint64_t frames_of_lines(std::uint64_t line_feeds, bool ends_with_line_feed, std::uint64_t size,
                              std::size_t points);

class frame_runs {
public:
    // feeds_before: ranks + 1 values, the line feeds before each rank's
    // range and, last, all of them.
    frame_runs(std::vector<std::uint64_t> feeds_before, std::size_t points);

    int ranks() const { return static_cast<int>(feeds_before_.size()) - 1; }
    // The first point of rank r's run in frame f (0-based); run_start(f,
    // ranks()) is the frame's point count. Runs may be empty.
    std::size_t run_start(std::uint64_t frame, int rank) const;
    // The rank that reads frame f's time line: the one whose run holds
    // point 0.
    int time_reader(std::uint64_t frame) const;
    // The longest run rank r has in any of `frames` frames.
    std::size_t longest_run(std::uint64_t frames, int rank) const;

    // The line numbers (0-based, in the file) of frame f's time line and of
    // its point p.
    std::uint64_t time_line(std::uint64_t frame) const { return frame * (points_ + 1); }
    std::uint64_t point_line(std::uint64_t frame, std::size_t p) const { return time_line(frame) + 1 + p; }

private:
    std::vector<std::uint64_t> feeds_before_;
    std::size_t points_;
};
