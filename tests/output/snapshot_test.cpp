// The bytes of a snapshot block.
#include "analysis/sums.h"
#include "core/frame_store.h"
#include "output/number_text.h"
#include "output/snapshot.h"
#include "support/pool_threads.h"
#include "support/store_fill.h"
#include "support/same_text.h"
#include "support/snapshot_blocks.h"
#include "support/subprocess.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include <cmath>
#include <cstdlib>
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
        const std::string name = "grain_" + std::to_string(checkpoint) + ".dat";
        return writer.write(name, store.frame_time, sums.data(), error) && writer.finish(error);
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

// A writer whose pieces hold `piece_points` values (0: the writer's own
// size).
std::unique_ptr<snapshot_writer> writer_of_pieces(std::size_t points, std::size_t piece_points) {
    return std::make_unique<snapshot_writer>(points, in_pieces(piece_points));
}

std::string joined(const std::vector<std::string>& pieces) {
    std::string text;
    for (const std::string& piece : pieces) text += piece;
    return text;
}

// A block of many pieces, every piece boundary inside the line of values,
// is byte for byte the block of the format: in the file a write leaves,
// in its pieces put together and in format_block. Values of every kind:
// random finite and infinite ones, NaN, and (in the second set) values
// printed with a sign scattered so that some pieces hold one and their
// neighbours none, on one thread and on several.
TEST_F(InScratchDir, PiecedBlocksAreTheBlockOfTheFormat) {
    constexpr std::size_t POINTS = 3001;
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> plain(POINTS);
    std::uint64_t x = 987654321;
    for (std::size_t p = 0; p < POINTS; ++p) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        const std::uint64_t bits = x >> 1;  // non-negative: finite, infinite and NaN
        std::memcpy(&plain[p], &bits, sizeof(double));
    }
    plain[5] = nan;
    plain[6] = inf;
    plain[7] = 0.0;
    plain[8] = 1.0;
    std::vector<double> with_signs = plain;
    const double signed_values[] = {-0.0, -2.5, -inf, -nan, -1e-310, -std::numeric_limits<double>::max(), -1.0};
    for (std::size_t p = 0, n = 0; p < POINTS; p += 211, ++n)
        with_signs[p] = signed_values[n % std::size(signed_values)];
    with_signs[POINTS - 1] = -0.5;

    const struct {
        const char* name;
        double time;
        const std::vector<double>& sums;
    } value_sets[] = {{"no signs", 300.0, plain}, {"signs", -12.5, with_signs}};
    for (std::size_t piece_points :
         {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{1000}, POINTS - 1, POINTS, POINTS + 1}) {
        auto writer = writer_of_pieces(POINTS, piece_points);
        const std::size_t pieces_expected = (POINTS + piece_points - 1) / piece_points;
        for (int threads : {1, 3, 16}) {
            pool_threads pool(threads);
            for (const auto& set : value_sets) {
                const std::string where = std::to_string(piece_points) + " values a piece, " + std::to_string(threads) +
                                          " threads, " + set.name;
                const std::string expected = reference_block(set.time, set.sums);
                const std::vector<std::string> pieces = block_pieces(*writer, set.time, set.sums);
                EXPECT_EQ(pieces.size(), pieces_expected) << where;
                EXPECT_TRUE(same_text(joined(pieces), expected)) << where;
                const char* text;
                const std::size_t size = writer->format_block(set.time, set.sums.data(), &text);
                EXPECT_TRUE(same_text(std::string(text, size), expected)) << where << ", format_block";

                std::string error;
                unlink("grain_0.dat");
                ASSERT_TRUE(writer->write("grain_0.dat", set.time, set.sums.data(), error)) << error;
                ASSERT_TRUE(writer->write("grain_0.dat", 60.0, set.sums.data(), error)) << error;
                ASSERT_TRUE(writer->finish(error)) << error;
                EXPECT_TRUE(same_text(read_file("grain_0.dat"), expected + reference_block(60.0, set.sums)))
                    << where << ", written";
            }
        }
    }
}

// Without the test hook a piece is at most 8 MiB (a writer holds two at
// once: the one being written and the next), and a block comes in as few
// pieces as that allows: a 64^3 block is one piece, longer blocks (of
// values that print a sign: the longest fields) more.
TEST(SnapshotPieces, AreAtMostEightMebibytes) {
    constexpr std::size_t MOST = std::size_t{8} << 20;
    const struct {
        std::size_t points;
        double value;
    } cases[] = {{DEFAULT_GRID.points(), 0.25}, {600'000, -1.5}, {1'100'000, -1e-7}};
    pool_threads pool(4);
    for (const auto& c : cases) {
        std::vector<double> sums(c.points, c.value);
        sums[c.points / 2] = 3.0;
        auto writer = writer_of_pieces(c.points, 0);
        const std::vector<std::string> pieces = block_pieces(*writer, 1.0, sums);
        const std::string expected = reference_block(1.0, sums);
        EXPECT_EQ(pieces.size(), (expected.size() + MOST - 1) / MOST) << c.points << " points";
        for (const std::string& piece : pieces) EXPECT_LE(piece.size(), MOST) << c.points << " points";
        EXPECT_TRUE(same_text(joined(pieces), expected)) << c.points << " points";
    }
}


}  // namespace
