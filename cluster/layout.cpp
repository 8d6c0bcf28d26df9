/*
 * Arithmetic on sizes and counts alone: nothing is read or sent here, so ranks that pass the same
 * numbers agree on every cut without a message.
 */
#include "cluster/layout.h"

#include "core/frame_store.h"

#include <algorithm>

byte_range rank_bytes(std::uint64_t size, int rank, int ranks) {
    // The 128-bit product cannot overflow, and neighbours share each cut: 10 bytes on 3 ranks are
    // cut at 0, 3, 6 and 10.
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

std::size_t frame_runs::run_start(int rank) const {
    if (rank <= 0) return 0;
    if (rank >= ranks_) return points_;
    const std::uint64_t even = static_cast<std::uint64_t>(static_cast<unsigned __int128>(points_) *
                                                          static_cast<unsigned>(rank) / static_cast<unsigned>(ranks_));
    const std::uint64_t page = frame_store::PAGE_POINTS;
    return static_cast<std::size_t>(std::min<std::uint64_t>((even + page - 1) / page * page, points_));
}

int frame_runs::time_reader() const {
    int reader = 0;
    // With fewer points than ranks several runs start at 0, all empty but the last: 2 points on 4
    // ranks start at 0, 0, 2, 2, so rank 1 reads the time.
    for (int r = 1; r < ranks_ && run_start(r) == 0; ++r) reader = r;
    return reader;
}

int line_holder(const std::vector<std::uint64_t>& feeds_before, std::uint64_t k) {
    const int ranks = static_cast<int>(feeds_before.size()) - 1;
    const auto at = std::lower_bound(feeds_before.begin() + 1, feeds_before.end(), k);
    return std::min(ranks - 1, static_cast<int>(at - feeds_before.begin()) - 1);
}
