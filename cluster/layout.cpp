#include "cluster/layout.h"

#include "core/frame_store.h"

#include <algorithm>

byte_range rank_bytes(std::uint64_t size, int rank, int ranks) {
    const auto at = [&](int r) {
        return static_cast<std::uint64_t>(static_cast<unsigned __int128>(size) * static_cast<unsigned>(r) /
                                          static_cast<unsigned>(ranks));
    };
    return {at(rank), at(rank + 1)};
}

std::uint64_t frames_of_lines(std::uint64_t line_feeds, bool ends_with_line_feed, std::uint64_t size,
                              std::size_t points) {
    const std::uint64_t lines = line_feeds + (size > 0 && !ends_with_line_feed ? 1 : 0);
    const std::uint64_t frame_lines = static_cast<std::uint64_t>(points) + 1;
    if (lines == 0 || lines % frame_lines != 0) return 0;
    return lines / frame_lines;
}

frame_runs::frame_runs(std::vector<std::uint64_t> feeds_before, std::size_t points)
    : feeds_before_(std::move(feeds_before)), points_(points) {}

std::size_t frame_runs::run_start(std::uint64_t frame, int rank) const {
    if (rank <= 0) return 0;
    if (rank >= ranks()) return points_;
    // The first line rank `rank` holds, as a point of this frame.
    const std::uint64_t first_line = feeds_before_[static_cast<std::size_t>(rank)] + 1;
    const std::uint64_t point_0 = point_line(frame, 0);
    if (first_line <= point_0) return 0;
    const std::uint64_t natural = first_line - point_0;
    if (natural >= points_) return points_;
    const std::uint64_t page = frame_store::PAGE_POINTS;
    return static_cast<std::size_t>(std::min<std::uint64_t>((natural + page - 1) / page * page, points_));
}

int frame_runs::time_reader(std::uint64_t frame) const {
    int reader = 0;
    for (int r = 1; r < ranks() && run_start(frame, r) == 0; ++r) reader = r;
    return reader;
}

std::size_t frame_runs::longest_run(std::uint64_t frames, int rank) const {
    std::size_t longest = 0;
    for (std::uint64_t f = 0; f < frames; ++f)
        longest = std::max(longest, run_start(f, rank + 1) - run_start(f, rank));
    return longest;
}
