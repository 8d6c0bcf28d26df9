// How a snapshot block reaches its file: what is taken for a block cut
// short at the end, what a writer does to a file that ends in one or in
// anything else, names that are not regular files, a flush that fails
// late, and writers of the same file at once.
#include "output/snapshot.h"
#include "support/pool_threads.h"
#include "support/subprocess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace test_support;

namespace {

constexpr std::size_t POINTS = 3;

// The block of three values, as the writer formats it.
std::string block_of(double time, double a, double b, double c) {
    snapshot_writer writer(POINTS);
    const double sums[POINTS] = {a, b, c};
    const char* text;
    const std::size_t size = writer.format_block(time, sums, &text);
    return std::string(text, size);
}

TEST(CutShortBlock, EveryProperPrefixOfABlockIsOneAndNothingElseIs) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const std::string& block :
         {block_of(60.0, 1.0, 0.5, 0.0), block_of(-12.5, inf, nan, -2.5), block_of(1e300, -inf, 1e-300, 7.0)}) {
        for (std::size_t n = 1; n < block.size(); ++n)
            EXPECT_TRUE(is_cut_short_block(block.data(), n, POINTS)) << n << " bytes of " << block;
        EXPECT_FALSE(is_cut_short_block(block.data(), block.size(), POINTS)) << "a whole block is not cut short";
        EXPECT_FALSE(is_cut_short_block(block.data(), 0, POINTS)) << "nothing is not a block";
    }
}

TEST(CutShortBlock, TextThatNoBlockStartsWithIsNot) {
    const std::string whole = block_of(60.0, 1.0, 0.5, 0.0);
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"words", "hello\n"},
        {"a plain number", "60\n"},
        {"fixed form", "60.000000 \r\n"},
        {"two blanks after the time", "6.000000e+001  \r\n"},
        {"LF only", "6.000000e+001 \n1.000000e+000  "},
        {"four exponent digits", "6.000000e+0011"},
        {"seven decimals", "6.0000000e+001"},
        {"no exponent sign", "6.000000e001 "},
        {"one blank between values", "6.000000e+001 \r\n1.000000e+000 5"},
        {"a mangled infinity", "1.#INX00e+000 "},
        {"a digit after #", "1.#5"},
        {"more values than points", whole.substr(0, whole.size() - 2) + "1.000000e+000  "},
        {"text after a whole block", whole + "x"},
        {"a whole block and a line end", whole + "\r\n"},
    };
    for (const auto& c : cases) EXPECT_FALSE(is_cut_short_block(c.text.data(), c.text.size(), POINTS)) << c.name;
}

// A snapshot writer of three-point blocks in a scratch directory, with the
// warnings it prints captured.
class SnapshotFile : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(getcwd(previous_, sizeof previous_), nullptr);
        ASSERT_EQ(chdir(scratch_.path().c_str()), 0);
    }
    void TearDown() override { ASSERT_EQ(chdir(previous_), 0); }

    // Appends the block of (time, 1, 0.5, 0) with a fresh writer, waiting
    // for its flush; returns the error text, empty on success.
    std::string append(double time, std::string* warnings = nullptr) {
        snapshot_writer writer(POINTS, faults_);
        const double sums[POINTS] = {1.0, 0.5, 0.0};
        std::string error;
        ::testing::internal::CaptureStderr();
        const bool ok = writer.write("grain_0.dat", time, sums, error) && writer.finish(error);
        const std::string printed = ::testing::internal::GetCapturedStderr();
        if (warnings != nullptr) *warnings = printed;
        EXPECT_EQ(ok, error.empty()) << error;
        return error;
    }

    scratch_directory scratch_;
    char previous_[4096];
    snapshot_faults faults_;  // of the writers append() makes
    pool_threads one_thread_{1};
};

TEST_F(SnapshotFile, ABlockCutShortAtTheEndIsRemovedWithOneWarning) {
    const std::string first = block_of(0.0, 1.0, 0.5, 0.0);
    const std::string next = block_of(60.0, 1.0, 0.5, 0.0);
    for (const std::string& before : {std::string(), first}) {
        for (std::size_t cut :
             {std::size_t{1}, std::size_t{13}, std::size_t{16}, std::size_t{17}, std::size_t{30}, next.size() - 1}) {
            write_file("grain_0.dat", before + next.substr(0, cut));
            std::string warnings;
            ASSERT_EQ(append(60.0, &warnings), "");
            EXPECT_EQ(read_file("grain_0.dat"), before + next) << cut << " bytes cut short";
            EXPECT_EQ(warnings,
                      "grainview: warning: removed a snapshot block cut short from the end of "
                      "'grain_0.dat' (" +
                          std::to_string(cut) + " bytes)\n");
        }
    }
}

// A block whose parts were being written at their offsets by several
// processes when they stopped (the line end, written last, missing) holds
// holes where parts never came: the next write takes it out like a block
// cut short. Holes before the time line is whole, or text that no block
// holds around them, are someone else's and stay.
TEST_F(SnapshotFile, ABlockTornWithHolesIsRemovedAndNothingElseWithHolesIs) {
    const std::string first = block_of(0.0, 1.0, 0.5, 0.0);
    const std::string next = block_of(60.0, 1.0, 0.5, 0.0);
    const std::size_t values = next.find('\n') + 1;  // where the values begin
    std::string hole_in_middle = next.substr(0, next.size() - 2);
    hole_in_middle.replace(values + 15, 15, std::string(15, '\0'));
    std::string holes_to_end = next.substr(0, values + 15) + std::string(30, '\0');
    std::string part_then_hole = next.substr(0, values + 20) + std::string(10, '\0') + next.substr(values + 30, 15);
    for (const std::string& torn : {hole_in_middle, holes_to_end, part_then_hole}) {
        write_file("grain_0.dat", first + torn);
        std::string warnings;
        ASSERT_EQ(append(60.0, &warnings), "");
        EXPECT_EQ(read_file("grain_0.dat"), first + next);
        EXPECT_EQ(warnings, "grainview: warning: removed a snapshot block cut short from the end of 'grain_0.dat' (" +
                                std::to_string(torn.size()) + " bytes)\n");
    }
    const std::string not_blocks[] = {
        std::string("notes") + std::string(4, '\0'),              // no time line
        next.substr(0, 5) + std::string(8, '\0'),                 // a hole in the time line
        next.substr(0, values + 15) + std::string(3, '\0') + "x",  // text no block holds after a hole
        next.substr(0, values + 15) + std::string(3, '\0') + "\r\n",
    };
    for (const std::string& other : not_blocks) {
        write_file("grain_0.dat", first + other);
        std::string warnings;
        ASSERT_EQ(append(60.0, &warnings), "");
        EXPECT_EQ(read_file("grain_0.dat"), first + other + next);
        EXPECT_EQ(warnings, "");
    }
}

// A run killed between two pieces of a long block leaves the pieces before
// the kill: the next write takes them out, however many 64 KiB stretches
// back the block starts, and appends its own block whole.
TEST_F(SnapshotFile, ABlockTornBetweenPiecesIsRemovedByTheNextWrite) {
    constexpr std::size_t POINTS = 15000, PIECE_POINTS = 4000;  // 60 kB a piece, the block 4 pieces
    std::vector<double> sums(POINTS);
    for (std::size_t p = 0; p < POINTS; ++p) sums[p] = static_cast<double>(p) * 0.37 - 1000.0;
    snapshot_faults in_pieces;
    in_pieces.piece_points = PIECE_POINTS;
    snapshot_writer writer(POINTS, in_pieces);
    std::vector<std::string> pieces;
    writer.start_block(60.0, sums.data());
    const char* text;
    for (std::size_t size; (size = writer.next_piece(&text)) > 0;) pieces.emplace_back(text, size);
    ASSERT_EQ(pieces.size(), 4u);
    std::string whole;
    for (const std::string& piece : pieces) whole += piece;
    const char* earlier_text;
    const std::string earlier(earlier_text, writer.format_block(0.0, sums.data(), &earlier_text));

    for (const std::string& before : {std::string(), earlier}) {
        std::string torn;
        for (std::size_t kept = 1; kept < pieces.size(); ++kept) {
            torn += pieces[kept - 1];
            write_file("grain_0.dat", before + torn);
            std::string error;
            ::testing::internal::CaptureStderr();
            const bool ok = writer.write("grain_0.dat", 60.0, sums.data(), error) && writer.finish(error);
            const std::string warnings = ::testing::internal::GetCapturedStderr();
            ASSERT_TRUE(ok) << error;
            EXPECT_TRUE(read_file("grain_0.dat") == before + whole)
                << kept << " pieces kept, " << before.size() << " bytes before";
            EXPECT_EQ(warnings,
                      "grainview: warning: removed a snapshot block cut short from the end of "
                      "'grain_0.dat' (" +
                          std::to_string(torn.size()) + " bytes)\n");
        }
    }
}

TEST_F(SnapshotFile, AnyOtherEndIsLeftAsItIs) {
    const std::string whole = block_of(0.0, 1.0, 0.5, 0.0);
    const std::string next = block_of(60.0, 1.0, 0.5, 0.0);
    for (const std::string& before :
         {std::string("hello\n"), whole, whole + whole, whole + "notes\n", whole + "\r\n", std::string("60 \r\n"),
          whole.substr(0, whole.size() - 2) + "1.000000e+000  1.0"}) {
        write_file("grain_0.dat", before);
        std::string warnings;
        ASSERT_EQ(append(60.0, &warnings), "");
        EXPECT_EQ(read_file("grain_0.dat"), before + next) << before;
        EXPECT_EQ(warnings, "") << before;
    }
}

// A file of the number form that is longer than any block is not looked
// at further than one block back.
TEST_F(SnapshotFile, ATailLongerThanABlockIsNotABlock) {
    std::string before = "1.000000e+000 \r\n";
    for (int i = 0; i < 2000; ++i) before += "1.000000e+000  ";
    write_file("grain_0.dat", before);
    std::string warnings;
    ASSERT_EQ(append(60.0, &warnings), "");
    EXPECT_EQ(read_file("grain_0.dat"), before + block_of(60.0, 1.0, 0.5, 0.0));
    EXPECT_EQ(warnings, "");
}

TEST_F(SnapshotFile, NamesThatAreNotRegularFilesAreRefusedAndNotWritten) {
    write_file("target", "keep");
    ASSERT_EQ(symlink("target", "link"), 0);
    ASSERT_EQ(mkfifo("fifo", 0644), 0);
    ASSERT_EQ(mkdir("dir", 0755), 0);
    ASSERT_EQ(symlink("/dev/null", "device_link"), 0);
    const struct {
        const char* name;
        const char* message;
    } cases[] = {
        {"link", "cannot open 'grain_0.dat': not a regular file (a symbolic link)"},
        {"device_link", "cannot open 'grain_0.dat': not a regular file (a symbolic link)"},
        {"fifo", "cannot open 'grain_0.dat': not a regular file (a FIFO)"},
        {"dir", "cannot open 'grain_0.dat': Is a directory"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(rename(c.name, "grain_0.dat"), 0);
        EXPECT_EQ(append(0.0), c.message) << c.name;  // a FIFO without a reader would block here
        ASSERT_EQ(rename("grain_0.dat", c.name), 0);
    }
    EXPECT_EQ(read_file("target"), "keep");
}

TEST_F(SnapshotFile, ALateFlushFailureTakesBackOnlyALastBlock) {
    const std::string whole = block_of(0.0, 1.0, 0.5, 0.0);
    faults_.flush_errno = EIO;
    // A file this block made goes again.
    EXPECT_EQ(append(60.0), "cannot write 'grain_0.dat': Input/output error");
    EXPECT_FALSE(file_exists("grain_0.dat"));
    // A file that was there keeps what it had.
    write_file("grain_0.dat", whole);
    EXPECT_EQ(append(60.0), "cannot write 'grain_0.dat': Input/output error");
    EXPECT_EQ(read_file("grain_0.dat"), whole);

    // A block another writer appended behind this one's is never touched,
    // nor this one's in front of it.
    snapshot_writer failing(POINTS, faults_);
    faults_ = {};
    const double sums[POINTS] = {1.0, 0.5, 0.0};
    std::string error;
    ASSERT_TRUE(failing.write("grain_0.dat", 60.0, sums, error)) << error;
    ASSERT_TRUE(failing.settle(error)) << error;  // the block is in the file, its flush still running
    EXPECT_EQ(append(100.0), "");
    EXPECT_FALSE(failing.finish(error));
    EXPECT_EQ(error,
              "cannot write 'grain_0.dat': Input/output error (the block was left in the file: more has "
              "been written to it since)");
    EXPECT_EQ(read_file("grain_0.dat"), whole + block_of(60.0, 1.0, 0.5, 0.0) + block_of(100.0, 1.0, 0.5, 0.0));
}

// Flushes of several files pending at once, more of them than may wait
// together: every block lands, and a late failure of each is taken up,
// whether at a later write or at the end, and takes its block back out; a
// block of the same file takes up the flush of the one before first.
TEST_F(SnapshotFile, FlushesOfManyFilesAreEachTakenUp) {
    const double sums[POINTS] = {1.0, 0.5, 0.0};
    constexpr int FILES = 11;  // more than may be pending at once
    auto name_of = [](int f) { return "grain_" + std::to_string(10 * f) + ".dat"; };
    {
        snapshot_writer writer(POINTS);
        std::string error;
        for (int f = 0; f < FILES; ++f) ASSERT_TRUE(writer.write(name_of(f), f, sums, error)) << f << ": " << error;
        ASSERT_TRUE(writer.write(name_of(0), 99.0, sums, error)) << error;
        ASSERT_TRUE(writer.finish(error)) << error;
        for (int f = 0; f < FILES; ++f) {
            const std::string expected = block_of(f, 1.0, 0.5, 0.0) + (f == 0 ? block_of(99.0, 1.0, 0.5, 0.0) : "");
            EXPECT_EQ(read_file(name_of(f)), expected) << name_of(f);
        }
    }
    snapshot_faults flush_fails;
    flush_fails.flush_errno = EIO;
    for (int f = 0; f < FILES; ++f) ASSERT_EQ(unlink(name_of(f).c_str()), 0);
    snapshot_writer failing(POINTS, flush_fails);
    std::string error;
    bool ok = true;
    int written = 0;
    for (int f = 0; f < FILES && ok; ++f, ++written) ok = failing.write(name_of(f), f, sums, error);
    if (ok) ok = failing.finish(error);
    EXPECT_FALSE(ok);
    // The failure of a block written before (which one depends on which
    // flush ended first).
    bool names_one = false;
    for (int f = 0; f < written; ++f) names_one |= error == "cannot write '" + name_of(f) + "': Input/output error";
    EXPECT_TRUE(names_one) << error;
    // The end of the run takes up the flushes still pending (their failures
    // too); then nothing is left pending, every failed block went again, and
    // each file with it.
    std::string rest;
    failing.finish(rest);
    EXPECT_TRUE(failing.finish(rest)) << rest;
    for (int f = 0; f < FILES; ++f) EXPECT_FALSE(file_exists(name_of(f))) << name_of(f) << ", " << written;
}

// Writers of the same file at once, one of them writing its blocks in
// pieces with pauses: every block arrives whole, none is lost.
TEST_F(SnapshotFile, WritersAtOnceEachGetWholeBlocks) {
    constexpr int BLOCKS = 12;
    snapshot_faults pauses;
    pauses.slow_write_ms = 1;
    snapshot_writer slow(POINTS, pauses);
    snapshot_writer quick(POINTS);
    auto writes = [](snapshot_writer& writer, double time, bool& ok) {
        const double sums[POINTS] = {1.0, 0.5, 0.0};
        std::string error;
        ok = true;
        for (int i = 0; i < BLOCKS; ++i) ok = ok && writer.write("grain_0.dat", time, sums, error);
        ok = ok && writer.finish(error);
    };
    bool slow_ok = false, quick_ok = false;
    std::thread a([&] { writes(slow, 1.0, slow_ok); });
    std::thread b([&] { writes(quick, 2.0, quick_ok); });
    a.join();
    b.join();
    ASSERT_TRUE(slow_ok && quick_ok);
    const std::string text = read_file("grain_0.dat");
    const std::string one = block_of(1.0, 1.0, 0.5, 0.0), two = block_of(2.0, 1.0, 0.5, 0.0);
    ASSERT_EQ(one.size(), two.size());
    ASSERT_EQ(text.size(), 2 * BLOCKS * one.size());
    int ones = 0, twos = 0;
    for (std::size_t at = 0; at < text.size(); at += one.size()) {
        const std::string block = text.substr(at, one.size());
        ones += block == one;
        twos += block == two;
    }
    EXPECT_EQ(ones, BLOCKS);
    EXPECT_EQ(twos, BLOCKS);
}

}  // namespace
