// Which rank reads which points of each frame, and where lines begin.
#include "cluster/layout.h"
#include "cluster/line_index.h"
#include "core/frame_store.h"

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

// The runs of every rank in every frame: in order, without gaps, each
// starting at a page boundary, near the lines the rank holds; the time
// reader's run holds point 0.
TEST(FrameRuns, CoverEachFrameInPagesNearEachRanksLines) {
    std::mt19937 random(7);
    for (const std::size_t points : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{1680},
                                     std::size_t{262144}}) {
        for (int ranks = 1; ranks <= 5; ++ranks) {
            const std::uint64_t frames = 1 + random() % 5;
            const std::uint64_t lines = frames * (points + 1);
            // Ranges of lines of uneven length, as byte ranges cut lines of
            // uneven length; some ranks may hold none.
            std::vector<std::uint64_t> before{0};
            for (int r = 1; r < ranks; ++r) before.push_back(std::min(lines, before.back() + random() % (2 * lines / ranks + 1)));
            before.push_back(lines);
            const frame_runs runs(before, points);
            for (std::uint64_t f = 0; f < frames; ++f) {
                EXPECT_EQ(runs.run_start(f, 0), 0u);
                EXPECT_EQ(runs.run_start(f, ranks), points);
                const int reader = runs.time_reader(f);
                EXPECT_EQ(runs.run_start(f, reader), 0u);
                EXPECT_GT(runs.run_start(f, reader + 1), 0u);
                for (int r = 1; r < ranks; ++r) {
                    const std::size_t start = runs.run_start(f, r);
                    EXPECT_GE(start, runs.run_start(f, r - 1));
                    EXPECT_TRUE(start % frame_store::PAGE_POINTS == 0 || start == points) << start;
                    // The run starts on the rank's first line or at most a
                    // page later.
                    const std::uint64_t first_line = before[static_cast<std::size_t>(r)] + 1;
                    const std::uint64_t at = runs.point_line(f, start);
                    if (start > 0 && start < points) {
                        EXPECT_GE(at, first_line);
                        EXPECT_LT(at, first_line + frame_store::PAGE_POINTS);
                    }
                }
            }
        }
    }
}

TEST(FrameRuns, LongestRunIsTheLongestOfAnyFrame) {
    const frame_runs runs({0, 100, 250, 301}, 100);  // 3 frames of 100 points
    for (int r = 0; r < 3; ++r) {
        std::size_t longest = 0;
        for (std::uint64_t f = 0; f < 3; ++f)
            longest = std::max(longest, runs.run_start(f, r + 1) - runs.run_start(f, r));
        EXPECT_EQ(runs.longest_run(3, r), longest);
    }
}

// line_start of every line, from every rank's index, against the line
// starts found by walking the whole text.
TEST(LineIndex, FindsEveryLineStartFromAnyRank) {
    std::mt19937 random(11);
    for (const bool last_feed : {true, false}) {
        std::string text;
        for (int line = 0; line < 3000; ++line) {
            text.append(random() % 40, 'x');
            if (line % 97 == 5) text.append(70000, 'y');  // longer than a read of the scan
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
            std::vector<line_index> index(static_cast<std::size_t>(ranks));
            std::uint64_t before = 0;
            std::vector<std::uint64_t> feeds_before;
            for (int r = 0; r < ranks; ++r) {
                ASSERT_TRUE(index[static_cast<std::size_t>(r)].count(fd, text.size(), rank_bytes(text.size(), r, ranks)));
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
