// The frame store's pages: points given in any order, and frames read on
// any number of threads, read back as given, and the entry blocks follow
// the entries of the largest frame, not the file.
#include "core/frame_store.h"
#include "reading/frame_reader.h"
#include "support/frame_text.h"
#include "support/pool_threads.h"
#include "support/store_fill.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

using namespace test_support;

namespace {

struct point_record {
    std::int32_t count = 0;
    std::vector<entry> entries;
};

// Counts of every kind: none, a few, the most, below zero, and below what
// one byte holds.
std::int32_t random_count(std::mt19937& rng) {
    static const std::int32_t odd[] = {0, -1, -127, -128, -129, -1000, -2147483647 - 1, MAX_ENTRIES};
    if (rng() % 6 == 0) return odd[rng() % (sizeof odd / sizeof odd[0])];
    return static_cast<std::int32_t>(rng() % (MAX_ENTRIES + 1));
}

void expect_point(const frame_store& store, std::size_t p, const point_record& want) {
    ASSERT_EQ(store.count(p), want.count) << "point " << p;
    for (int l = 1; l <= want.count; ++l) {
        EXPECT_EQ(store.id(p, l), want.entries[l - 1].first) << "point " << p << " slot " << l;
        EXPECT_EQ(store.value(p, l), want.entries[l - 1].second) << "point " << p << " slot " << l;
    }
}

TEST(StorePages, PointsGivenInAnyOrderReadBackAsGiven) {
    const grid_size grid{5, 7, 9};  // pages that the grid's rows do not fill evenly
    frame_store store(grid);
    std::mt19937 rng(3);
    std::vector<point_record> want(store.points());
    std::vector<std::size_t> order(store.points());
    std::iota(order.begin(), order.end(), 0);
    for (int round = 0; round < 4; ++round) {
        // Each round gives every point again, growing and shrinking them in
        // the middle of their pages.
        std::shuffle(order.begin(), order.end(), rng);
        for (std::size_t p : order) {
            point_record r;
            r.count = random_count(rng);
            for (int l = 0; l < r.count; ++l)
                r.entries.emplace_back(static_cast<std::int32_t>(rng()), static_cast<double>(rng()) / 7.0);
            set_point(store, p, r.entries);
            if (r.count <= 0) set_raw_count(store, p, r.count);
            want[p] = r;
        }
        for (std::size_t p = 0; p < store.points(); ++p) expect_point(store, p, want[p]);
        // The page views say the same as the accessors.
        for (std::size_t n = 0; n < store.pages(); ++n) {
            const frame_store::page_view page = store.page(n);
            for (std::size_t k = 0; k < page.points; ++k) {
                const std::size_t p = page.first_point + k;
                ASSERT_EQ(page.counts[k] > 0 ? page.counts[k] : 0, std::max(want[p].count, 0));
                for (int l = 0; l < page.counts[k]; ++l)
                    EXPECT_EQ(page.values[page.offsets[k] + l], want[p].entries[l].second);
            }
        }
    }
    clear_store(store);
    for (std::size_t p = 0; p < store.points(); ++p) ASSERT_EQ(store.count(p), 0);
}

// A count that is not a list of entries keeps the point's first entries.
TEST(StorePages, RawCountKeepsTheFirstEntries) {
    frame_store store(grid_size{2, 2, 2});
    set_point(store, 3, {{4, 0.5}, {6, 0.25}, {8, 0.125}});
    set_point(store, 4, {{9, 1.0}});
    set_raw_count(store, 3, 1);
    ASSERT_EQ(store.count(3), 1);
    EXPECT_EQ(store.id(3, 1), 4);
    EXPECT_EQ(store.value(3, 1), 0.5);
    set_raw_count(store, 3, -5000);
    EXPECT_EQ(store.count(3), -5000);
    EXPECT_EQ(store.count(4), 1);
    EXPECT_EQ(store.id(4, 1), 9);
}

// Frame text with the counts of random_count; the records of its points.
std::string random_frame(std::mt19937& rng, std::size_t points, std::vector<point_record>& want) {
    want.assign(points, {});
    std::string text = "7\n";
    for (std::size_t p = 0; p < points; ++p) {
        point_record& r = want[p];
        // Mostly plain small counts, as simulations write them.
        r.count = rng() % 50 == 0 ? random_count(rng) : static_cast<std::int32_t>(1 + rng() % 3);
        text += std::to_string(r.count);
        for (int l = 0; l < r.count; ++l) {
            const std::int32_t id = static_cast<std::int32_t>(rng() % 1000000);
            const double value = static_cast<double>(rng() % 1000000) / 1e6;
            r.entries.emplace_back(id, value);
            char number[32];
            std::snprintf(number, sizeof number, " %d %.6f", id, value);
            text += number;
        }
        text += '\n';
    }
    return text;
}

TEST(StorePages, FramesReadOnAnyThreadsHoldEveryPoint) {
    frame_store store;
    std::mt19937 rng(11);
    std::vector<point_record> want;
    const std::string text = random_frame(rng, store.points(), want);
    for (int threads : {1, 2, 3, 7, 16}) {
        for (bool fast : {true, false}) {
            SCOPED_TRACE("threads " + std::to_string(threads) + (fast ? ", fast path" : ", exact path"));
            const pool_threads pool(threads);
            frame_stream stream;
            attach_bytes(stream, text + text, "frames.txt", fast);
            for (int frame = 0; frame < 2; ++frame) {
                ASSERT_EQ(read_frame(stream, store), read_status::frame) << stream.error_message();
                for (std::size_t p = 0; p < store.points(); ++p) expect_point(store, p, want[p]);
            }
        }
    }
}

// Many frames take no more blocks than the largest frame (and what each
// thread's writer keeps while it writes).
TEST(StorePages, BlocksFollowTheLargestFrame) {
    frame_store store;
    std::mt19937 rng(5);
    std::vector<point_record> want;
    std::string text = random_frame(rng, store.points(), want);
    std::size_t entries = 0;
    for (const point_record& r : want) entries += static_cast<std::size_t>(std::max(r.count, 0));
    for (int threads : {1, 4}) {
        const pool_threads pool(threads);
        frame_stream stream;
        std::string frames;
        for (int f = 0; f < 6; ++f) frames += text;
        attach_bytes(stream, frames, "frames.txt", true);
        std::size_t after_first = 0;
        for (int f = 0; f < 6; ++f) {
            ASSERT_EQ(read_frame(stream, store), read_status::frame) << stream.error_message();
            if (f == 0) after_first = store.entry_bytes();
        }
        const std::size_t entry_size = sizeof(std::int32_t) + sizeof(double);
        const std::size_t block = 32768 * entry_size;
        // The same text frame after frame: the blocks of the first do, give
        // or take the ends of the last regions of the writers of the threads
        // that happened to take the frame's pieces.
        EXPECT_LE(store.entry_bytes(), after_first + static_cast<std::size_t>(threads) * block);
        // The entries, the ends of blocks too short for a page, and a block
        // or two for each thread's writer (the counts far below zero in the
        // text make pieces stop and the points after go point by point).
        EXPECT_LE(store.entry_bytes(),
                  entries * entry_size * 11 / 10 + static_cast<std::size_t>(2 * threads + 2) * block);
    }
}

}  // namespace
