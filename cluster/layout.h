// How the frames of a file of one point a line are shared among ranks.
//
// The file is cut into P byte ranges, [size * r / P, size * (r + 1) / P),
// each rank counting the line feeds of its own. A line belongs to the rank
// whose range holds the line feed before it (line 0 to rank 0), so rank r
// holds the lines feeds_before[r] + 1 to feeds_before[r + 1],
// feeds_before[r] being the line feeds of the ranges before r; the holder
// of a line finds where it begins.
//
// A frame is a time line and then one line per point. Each rank reads, of
// every frame, a run of consecutive points: rank r from point points * r /
// P moved on to the next multiple of frame_store::PAGE_POINTS (the rank
// before takes the few points between), so that every rank has its share
// of every frame. The rank whose run holds point 0 reads the frame's time
// line too.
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
    frame_runs(std::size_t points, int ranks) : points_(points), ranks_(ranks) {}

    int ranks() const { return ranks_; }
    // The first point of rank r's run in every frame; run_start(ranks()) is
    // the frame's point count. Runs may be empty.
    std::size_t run_start(int rank) const;
    // The rank that reads each frame's time line: the one whose run holds
    // point 0.
    int time_reader() const;
    // The line numbers (0-based, in the file) of frame f's time line and of
    // its point p.
    std::uint64_t time_line(std::uint64_t frame) const { return frame * (points_ + 1); }
    std::uint64_t point_line(std::uint64_t frame, std::size_t p) const { return time_line(frame) + 1 + p; }
    // The line rank r's run of frame f begins on: the time line for the
    // time reader.
    std::uint64_t run_line(std::uint64_t frame, int rank) const {
        return rank <= time_reader() ? time_line(frame) : point_line(frame, run_start(rank));
    }

private:
    std::size_t points_;
    int ranks_;
};

// The rank that holds line k: the first r with k <= feeds_before[r + 1]
// (line 0: rank 0).
int line_holder(const std::vector<std::uint64_t>& feeds_before, std::uint64_t k);