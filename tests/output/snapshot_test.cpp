// Sums of squares and the bytes of a snapshot block.
#include "core/frame_store.h"
#include "output/snapshot.h"
#include "analysis/sums.h"
#include "core/worker_pool.h"
#include "support/subprocess.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include <cmath>
#include <cstring>
#include <unistd.h>

using namespace test_support;

namespace {

void clear_store() {
    std::memset(&frame_store, 0, sizeof frame_store);
}

void set_point(int p, std::initializer_list<double> values) {
    int l = 1;
    for (double v : values) (&frame_store.entry_value[l++][0][0][0])[p] = v;
    (&frame_store.entry_count[0][0][0])[p] = static_cast<int>(values.size());
}

class InScratchDir : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(getcwd(previous_, sizeof previous_), nullptr);
        ASSERT_EQ(chdir(scratch_dir().c_str()), 0);
        clear_store();
    }
    void TearDown() override { ASSERT_EQ(chdir(previous_), 0); }
    char previous_[4096];
};

TEST_F(InScratchDir, WorkedExampleBytes) {
    frame_store.frame_time = 60.0;
    set_point(0, {1.0});
    set_point(1, {0.5, 0.5});
    sum_squares();
    std::string error;
    ASSERT_TRUE(write_snapshot(60, error)) << error;
    const std::string bytes = read_file("grain_60.dat");
    const unsigned char expected[46] = {
        0x36, 0x2E, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x65, 0x2B, 0x30, 0x30, 0x31, 0x20, 0x0D, 0x0A,
        0x31, 0x2E, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x65, 0x2B, 0x30, 0x30, 0x30, 0x20, 0x20, 0x35,
        0x2E, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x65, 0x2D, 0x30, 0x30, 0x31, 0x20, 0x20};
    ASSERT_GE(bytes.size(), 46u);
    EXPECT_EQ(std::memcmp(bytes.data(), expected, 46), 0) << bytes.substr(0, 46);
    EXPECT_EQ(bytes.size(), 3932178u);
    EXPECT_EQ(bytes.substr(bytes.size() - 17), "0.000000e+000  \r\n");
    // The remaining fields are the zeros of the empty points.
    EXPECT_EQ(bytes.substr(46, 15), "0.000000e+000  ");
}

TEST_F(InScratchDir, OverflowingSumsAreWrittenAsInfinity) {
    frame_store.frame_time = 0.0;
    set_point(0, {1e200});
    set_point(1, {1e154, 1e154, 1e154});  // each square finite, their sum too large
    set_point(2, {-0.0});
    sum_squares();
    std::string error;
    ASSERT_TRUE(write_snapshot(0, error)) << error;
    const std::string bytes = read_file("grain_0.dat");
    EXPECT_EQ(bytes.substr(16, 45), "1.#INF00e+000  1.#INF00e+000  0.000000e+000  ");
}

TEST(Sums, AddSquaresInSlotOrderUpToTheCount) {
    clear_store();
    set_point(0, {0.1, 0.2, 0.3});
    set_point(5, {-3.0});
    (&frame_store.entry_count[0][0][0])[7] = -4;
    (&frame_store.entry_value[1][0][0][0])[7] = 9.0;  // not current: the count is below 1
    (&frame_store.entry_value[4][0][0][0])[0] = 7.0;  // stale slot above the count
    sum_squares();
    const double expected = ((0.0 + 0.1 * 0.1) + 0.2 * 0.2) + 0.3 * 0.3;
    EXPECT_EQ(sum_sq[0][0][0], expected);
    EXPECT_EQ(sum_sq[0][0][5], 9.0);
    EXPECT_EQ(sum_sq[0][0][7], 0.0);
    EXPECT_FALSE(std::signbit(sum_sq[0][0][7]));
    EXPECT_EQ(sum_sq[63][63][63], 0.0);
}

TEST(Sums, SquaresAreCorrectlyRounded) {
    // The exact square of v = 1 + 2^-30 is 1 + 2^-29 + 2^-60, which rounds
    // to 1 + 2^-29; compare with long double arithmetic as a reference.
    clear_store();
    const double samples[] = {1.0 + std::ldexp(1.0, -30), 0.1, 0.7071067811865476, 1e-160, 3.0000000000000004};
    for (int p = 0; p < 5; ++p) set_point(p, {samples[p]});
    sum_squares();
    for (int p = 0; p < 5; ++p) {
        const long double exact = static_cast<long double>(samples[p]) * samples[p];
        EXPECT_EQ(sum_sq[0][0][p], static_cast<double>(exact)) << samples[p];
    }
}

// Random counts (some negative, some above the slots in use) over slots
// full of stale values, infinities and NaNs among them: every sum is the
// one a point-by-point loop gives, bit for bit.
TEST(Sums, MatchPointByPointAdditionOnRandomStores) {
    std::mt19937_64 rng(8);
    const double odd_values[] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
                                 -0.0, 1e200, 5e-324};
    for (int round = 0; round < 3; ++round) {
        for (int p = 0; p < GRID_POINTS; ++p) {
            (&frame_store.entry_count[0][0][0])[p] = static_cast<std::int32_t>(rng() % (MAX_ENTRIES + 3)) - 2;
            for (int slot = 1; slot <= MAX_ENTRIES; ++slot) {
                double& v = (&frame_store.entry_value[slot][0][0][0])[p];
                v = rng() % 16 == 0 ? odd_values[rng() % 5] : std::ldexp(static_cast<double>(rng() >> 11), -53);
            }
        }
        sum_squares();
        for (int p = 0; p < GRID_POINTS; ++p) {
            double expected = 0.0;
            const std::int32_t count = (&frame_store.entry_count[0][0][0])[p];
            for (int slot = 1; slot <= std::min(count, MAX_ENTRIES); ++slot) {
                const double v = (&frame_store.entry_value[slot][0][0][0])[p];
                expected += v * v;
            }
            const double got = (&sum_sq[0][0][0])[p];
            ASSERT_TRUE(std::memcmp(&got, &expected, sizeof got) == 0 || (std::isnan(got) && std::isnan(expected)))
                << "round " << round << ", point " << p << ": " << got << " against " << expected;
        }
    }
}

// Random non-negative values (each range placed where it is known to go),
// then the same with a few values that print a sign (each range formatted
// apart and closed up): every thread count writes the block of one thread.
TEST(Snapshot, BlockIsTheSameOnAnyNumberOfThreads) {
    clear_store();
    for (bool with_signs : {false, true}) {
        std::uint64_t x = 12345;
        for (int p = 0; p < GRID_POINTS; ++p) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            double v;
            const std::uint64_t bits = x >> 1;  // random finite and infinite non-negative doubles
            std::memcpy(&v, &bits, sizeof v);
            (&sum_sq[0][0][0])[p] = std::isnan(v) ? 0.5 : v;
        }
        if (with_signs) {
            sum_sq[0][0][3] = -0.0;
            sum_sq[17][5][9] = -2.5;
            sum_sq[40][0][0] = -std::numeric_limits<double>::quiet_NaN();  // prints no sign
            sum_sq[63][63][63] = -std::numeric_limits<double>::infinity();
        }
        frame_store.frame_time = -12.5;
        const char* text;
        shared_pool().set_threads(1);
        const std::string one(text, format_snapshot_block(&text));
        for (int threads : {2, 5, 16}) {
            shared_pool().set_threads(threads);
            const std::size_t size = format_snapshot_block(&text);
            EXPECT_EQ(std::string(text, size), one) << threads << " threads" << (with_signs ? ", with signs" : "");
        }
    }
    shared_pool().set_threads(1);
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
