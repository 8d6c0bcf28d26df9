// The bytes of a snapshot block.
#include "analysis/sums.h"
#include "core/frame_store.h"
#include "output/snapshot.h"
#include "support/pool_threads.h"
#include "support/store_fill.h"
#include "support/subprocess.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include <cmath>
#include <cstring>
#include <unistd.h>

using namespace test_support;

namespace {

class InScratchDir : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(getcwd(previous_, sizeof previous_), nullptr);
        ASSERT_EQ(chdir(scratch_.path().c_str()), 0);
    }
    void TearDown() override { ASSERT_EQ(chdir(previous_), 0); }

    // Sums the store and appends its block to the checkpoint's file.
    bool write_block(int checkpoint, std::string& error) {
        sum_squares(store, sums.data());
        return writer.write(snapshot_name(checkpoint), store.frame_time, sums.data(), error) && writer.finish(error);
    }

    scratch_directory scratch_;
    char previous_[4096];
    frame_store store;
    std::vector<double> sums = std::vector<double>(store.points());
    snapshot_writer writer{store.points()};
};

TEST_F(InScratchDir, WorkedExampleBytes) {
    store.frame_time = 60.0;
    set_values(store, 0, {1.0});
    set_values(store, 1, {0.5, 0.5});
    std::string error;
    ASSERT_TRUE(write_block(60, error)) << error;
    const std::string bytes = read_file("grain_60.dat");
    const unsigned char expected[46] = {0x36, 0x2E, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x65, 0x2B, 0x30, 0x30,
                                        0x31, 0x20, 0x0D, 0x0A, 0x31, 0x2E, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30,
                                        0x65, 0x2B, 0x30, 0x30, 0x30, 0x20, 0x20, 0x35, 0x2E, 0x30, 0x30, 0x30,
                                        0x30, 0x30, 0x30, 0x65, 0x2D, 0x30, 0x30, 0x31, 0x20, 0x20};
    ASSERT_GE(bytes.size(), 46u);
    EXPECT_EQ(std::memcmp(bytes.data(), expected, 46), 0) << bytes.substr(0, 46);
    EXPECT_EQ(bytes.size(), 3932178u);
    EXPECT_EQ(bytes.substr(bytes.size() - 17), "0.000000e+000  \r\n");
    // The remaining fields are the zeros of the empty points.
    EXPECT_EQ(bytes.substr(46, 15), "0.000000e+000  ");
}

TEST_F(InScratchDir, OverflowingSumsAreWrittenAsInfinity) {
    store.frame_time = 0.0;
    set_values(store, 0, {1e200});
    set_values(store, 1, {1e154, 1e154, 1e154});  // each square finite, their sum too large
    set_values(store, 2, {-0.0});
    std::string error;
    ASSERT_TRUE(write_block(0, error)) << error;
    const std::string bytes = read_file("grain_0.dat");
    EXPECT_EQ(bytes.substr(16, 45), "1.#INF00e+000  1.#INF00e+000  0.000000e+000  ");
}

// Random non-negative values (each range placed where it is known to go),
// then the same with a few values that print a sign (each range formatted
// apart and closed up): every thread count writes the block of one thread.
TEST(Snapshot, BlockIsTheSameOnAnyNumberOfThreads) {
    const grid_size grid = DEFAULT_GRID;
    std::vector<double> sums(grid.points());
    snapshot_writer writer(grid.points());
    for (bool with_signs : {false, true}) {
        std::uint64_t x = 12345;
        for (std::size_t p = 0; p < grid.points(); ++p) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            double v;
            const std::uint64_t bits = x >> 1;  // random finite and infinite non-negative doubles
            std::memcpy(&v, &bits, sizeof v);
            sums[p] = std::isnan(v) ? 0.5 : v;
        }
        if (with_signs) {
            sums[grid.point(0, 0, 3)] = -0.0;
            sums[grid.point(17, 5, 9)] = -2.5;
            sums[grid.point(40, 0, 0)] = -std::numeric_limits<double>::quiet_NaN();  // prints no sign
            sums[grid.point(63, 63, 63)] = -std::numeric_limits<double>::infinity();
        }
        const char* text;
        std::string one;
        {
            pool_threads one_thread(1);
            one.assign(text, writer.format_block(-12.5, sums.data(), &text));
        }
        for (int threads : {2, 5, 16}) {
            pool_threads many(threads);
            const std::size_t size = writer.format_block(-12.5, sums.data(), &text);
            EXPECT_EQ(std::string(text, size), one) << threads << " threads" << (with_signs ? ", with signs" : "");
        }
    }
}

TEST(Checkpoints, MatchWithinOneInclusive) {
    EXPECT_TRUE(matches_checkpoint(59.0, 60));
    EXPECT_TRUE(matches_checkpoint(61.0, 60));
    EXPECT_FALSE(matches_checkpoint(58.99, 60));
    EXPECT_FALSE(matches_checkpoint(std::nextafter(61.0, 100.0), 60));
    EXPECT_TRUE(matches_checkpoint(-1.0, 0));
    EXPECT_FALSE(matches_checkpoint(std::nextafter(-1.0, -2.0), 0));
    EXPECT_EQ(snapshot_name(300), "grain_300.dat");
}

}  // namespace
