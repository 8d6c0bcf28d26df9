// Which rank reads which points of each frame, and where lines begin.
#include "cluster/layout.h"
#include "cluster/line_index.h"
#include "core/frame_store.h"
#include "core/worker_pool.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

TEST(FramesOfLines, CountsWholeFramesOfATimeLineAndOneLineAPoint) {
    struct row {
        std::uint64_t feeds;
        bool ends_with_feed;
        std::uint64_t size;
        std::size_t points;
        std::uint64_t frames;
    };
    const row rows[] = {
        {0, false, 0, 8, 0},     // an empty file
        {9, true, 100, 8, 1},    // one frame
        {8, false, 100, 8, 1},   // its last line without a line feed
        {27, true, 300, 8, 3},   // three frames
        {28, true, 300, 8, 0},   // an empty line behind them
        {25, false, 300, 8, 0},  // a frame cut short
        {26, false, 300, 8, 3},  // three, the last line without a line feed
        {10, true, 100, 8, 0},   // a grid that does not fit the lines
        {0, false, 5, 0, 1},     // frames of no points: the time line alone
    };
    for (const row& r : rows)
        EXPECT_EQ(frames_of_lines(r.feeds, r.ends_with_feed, r.size, r.points), r.frames)
            << r.feeds << " feeds, " << r.points << " points";
}

TEST(RankBytes, CutsTheFileIntoConsecutiveRangesOfAlmostEqualSize) {
    for (const std::uint64_t size : {0ull, 1ull, 7ull, 1000003ull, 400000000000ull})
        for (int ranks = 1; ranks <= 7; ++ranks) {
            std::uint64_t at = 0;
            for (int r = 0; r < ranks; ++r) {
                const byte_range range = rank_bytes(size, r, ranks);
                EXPECT_EQ(range.begin, at);
                EXPECT_LE(range.end - range.begin, size / ranks + 1);
                at = range.end;
            }
            EXPECT_EQ(at, size);
        }
}

// The runs of every rank: in order, without gaps, each starting at a page
// boundary, each near its even share; the time reader's run holds point 0.
TEST(FrameRuns, CoverEachFrameInPagesOfEvenShares) {
    for (const std::size_t points : {std::size_t{1}, std::size_t{3}, std::size_t{63}, std::size_t{64},
                                     std::size_t{1680}, std::size_t{262144}, std::size_t{8589934592}}) {
        for (int ranks = 1; ranks <= 9; ++ranks) {
            const frame_runs runs(points, ranks);
            EXPECT_EQ(runs.run_start(0), 0u);
            EXPECT_EQ(runs.run_start(ranks), points);
            const int reader = runs.time_reader();
            EXPECT_EQ(runs.run_start(reader), 0u);
            EXPECT_GT(runs.run_start(reader + 1), 0u);
            EXPECT_EQ(runs.run_line(2, reader), runs.time_line(2));
            for (int r = 1; r < ranks; ++r) {
                const std::size_t start = runs.run_start(r);
                EXPECT_GE(start, runs.run_start(r - 1));
                EXPECT_TRUE(start % frame_store::PAGE_POINTS == 0 || start == points) << start;
                const std::size_t even = static_cast<std::size_t>(static_cast<unsigned __int128>(points) * r / ranks);
                EXPECT_GE(start, even);
                EXPECT_LT(start, even + frame_store::PAGE_POINTS);
                if (r > reader) {
                    EXPECT_EQ(runs.run_line(3, r), runs.point_line(3, start));
                }
            }
        }
    }
}

TEST(LineHolder, IsTheRankWhoseRangeHoldsTheFeedBeforeTheLine) {
    // Ranks holding the line feeds 1-3, none, 4-4, 5-9.
    const std::vector<std::uint64_t> before = {0, 3, 3, 4, 9};
    const int holders[] = {0, 0, 0, 0, 2, 3, 3, 3, 3, 3};
    for (std::uint64_t k = 0; k < 10; ++k) EXPECT_EQ(line_holder(before, k), holders[k]) << "line " << k;
}

// line_start of every line, from every rank's index, against the line
// starts found by walking the whole text.
TEST(LineIndex, FindsEveryLineStartFromAnyRank) {
    std::mt19937 random(11);
    for (const bool last_feed : {true, false}) {
        std::string text;
        for (int line = 0; line < 3000; ++line) {
            text.append(random() % 40, 'x');
            if (line % 97 == 5) text.append(300000, 'y');  // longer than a read of the scan; parts of the count
            text += '\n';
        }
        if (!last_feed) text += "tail";
        std::vector<off_t> starts{0};
        for (std::size_t i = 0; i < text.size(); ++i)
            if (text[i] == '\n') starts.push_back(static_cast<off_t>(i + 1));
        // Line k begins behind the k-th line feed; past the last, the end.
        char name[] = "/tmp/gv_line_index_XXXXXX";
        const int fd = ::mkstemp(name);
        ASSERT_GE(fd, 0);
        ::unlink(name);
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        for (const int ranks : {1, 2, 3, 7}) {
            worker_pool pool;
            pool.set_threads(ranks);  // parts of several threads too
            std::vector<line_index> index(static_cast<std::size_t>(ranks));
            std::uint64_t before = 0;
            std::vector<std::uint64_t> feeds_before;
            for (int r = 0; r < ranks; ++r) {
                ASSERT_TRUE(index[static_cast<std::size_t>(r)].count(fd, text.size(), rank_bytes(text.size(), r, ranks),
                                                                     pool));
                feeds_before.push_back(before);
                before += index[static_cast<std::size_t>(r)].feeds();
            }
            EXPECT_EQ(before + 1, starts.size());
            for (int r = 0; r < ranks; ++r) {
                line_index& mine = index[static_cast<std::size_t>(r)];
                mine.place(feeds_before[static_cast<std::size_t>(r)], before);
                for (std::uint64_t k = 0; k < starts.size(); k += 1 + random() % 5)
                    ASSERT_EQ(mine.line_start(k), starts[k]) << "line " << k << ", rank " << r << " of " << ranks;
                EXPECT_EQ(mine.line_start(starts.size()), static_cast<off_t>(text.size()));
            }
        }
        ::close(fd);
    }
}

}  // namespace
