// Blocks written slab by slab while their frame is read: their bytes
// against write's and the format's, failures in any slab, cancelling,
// writers of one file at once, and a run killed between slabs.
#include "output/snapshot.h"
#include "support/pool_threads.h"
#include "support/same_text.h"
#include "support/snapshot_blocks.h"
#include "support/subprocess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace test_support;

namespace {

const char* const FILE_NAME = "grain_0.dat";

// Values that print in every way the format has: random bit patterns (any
// sign and exponent, NaNs of both signs, subnormals) and, among them, the
// edges: zeros of both signs, infinities, the largest and smallest
// magnitudes, values that round up into the next exponent. With
// `signs == false` every value is non-negative, so that the pieces keep the
// fixed layout; with `sparse_signs` only a few values print a sign, so that
// some pieces hold one and their neighbours none.
enum class value_kinds { no_signs, sparse_signs, any };

std::vector<double> values_of(std::size_t n, value_kinds kinds, std::uint64_t seed) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double edges[] = {0.0, -0.0, inf, -inf, nan, -nan, 1.0, -1.0, 0.5, 9.9999995, 9.99999949, 9.9999995e-5,
                            1e-300, -1e-310, 4.9e-324, std::numeric_limits<double>::max(),
                            -std::numeric_limits<double>::max(), 1e100, 1e-100, 123456789.0, 99999999.5};
    std::mt19937_64 rng(seed);
    std::vector<double> values(n);
    for (double& v : values) {
        if (rng() % 4 == 0) {
            v = edges[rng() % std::size(edges)];
        } else {
            const std::uint64_t bits = rng();
            std::memcpy(&v, &bits, sizeof v);
        }
        if (kinds != value_kinds::any && std::signbit(v)) v = -v;
    }
    if (kinds == value_kinds::sparse_signs)
        for (std::size_t p = 0; p < n; p += 397) values[p] = p % 2 ? -2.5 : -1e-310;
    return values;
}

// Random slab lengths adding up to n: single values, short runs, runs
// about a piece long and runs of several pieces.
std::vector<std::size_t> random_split(std::size_t n, std::size_t piece_points, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::size_t> slabs;
    for (std::size_t left = n; left > 0;) {
        std::size_t len;
        switch (rng() % 4) {
            case 0: len = 1; break;
            case 1: len = 1 + rng() % 10; break;
            case 2: len = piece_points - 1 + rng() % 3; break;
            default: len = 1 + rng() % (3 * piece_points + 1); break;
        }
        len = std::clamp<std::size_t>(len, 1, left);
        slabs.push_back(len);
        left -= len;
    }
    return slabs;
}

// Streams the block of `sums` to `name` in the slabs given; false with the
// error of the call that failed.
bool stream_block(snapshot_writer& writer, const std::string& name, double time, const std::vector<double>& sums,
                  const std::vector<std::size_t>& slabs, std::string& error) {
    if (!writer.open_block(name, time, error)) return false;
    std::size_t at = 0;
    for (std::size_t len : slabs) {
        if (!writer.add_values(sums.data() + at, len, error)) return false;
        at += len;
    }
    return writer.close_block(error);
}

class InScratch : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(getcwd(previous_, sizeof previous_), nullptr);
        ASSERT_EQ(chdir(scratch_.path().c_str()), 0);
    }
    void TearDown() override { ASSERT_EQ(chdir(previous_), 0); }

    scratch_directory scratch_;
    char previous_[4096];
};

// Any split of any values, on any number of threads and with pieces of any
// size (one value; a few; the block; one short of it), gives the bytes of
// write, of format_block and of the format, alone in a new file and after
// a block already there.
TEST_F(InScratch, StreamedBlocksAreTheBytesOfWriteForAnySplit) {
    constexpr std::size_t POINTS = 3001;
    std::uint64_t seed = 1;
    for (std::size_t piece_points :
         {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{1000}, POINTS - 1, POINTS, POINTS + 1}) {
        snapshot_writer writer(POINTS, in_pieces(piece_points));
        for (int threads : {1, 3, 16}) {
            pool_threads pool(threads);
            for (value_kinds kinds : {value_kinds::no_signs, value_kinds::sparse_signs, value_kinds::any}) {
                const std::vector<double> sums = values_of(POINTS, kinds, ++seed);
                const double time = kinds == value_kinds::any ? -12.5 : 60.0;
                const std::string expected = reference_block(time, sums);
                const char* text;
                ASSERT_TRUE(same_text(std::string(text, writer.format_block(time, sums.data(), &text)), expected));
                std::string error;
                unlink("by_write.dat");
                ASSERT_TRUE(writer.write("by_write.dat", time, sums.data(), error) && writer.finish(error)) << error;
                const std::string by_write = read_file("by_write.dat");
                ASSERT_TRUE(same_text(by_write, expected));
                for (int split = 0; split < 3; ++split) {
                    const std::vector<std::size_t> slabs =
                        split == 0 ? std::vector<std::size_t>(POINTS, 1) : random_split(POINTS, piece_points, ++seed);
                    const std::string where = std::to_string(piece_points) + " values a piece, " +
                                              std::to_string(threads) + " threads, value set " +
                                              std::to_string(static_cast<int>(kinds)) + ", split " +
                                              std::to_string(split) + " in " + std::to_string(slabs.size());
                    unlink(FILE_NAME);
                    ASSERT_TRUE(stream_block(writer, FILE_NAME, time, sums, slabs, error)) << where << ": " << error;
                    EXPECT_FALSE(writer.block_open());
                    ASSERT_TRUE(stream_block(writer, FILE_NAME, 100.0, sums, slabs, error)) << where << ": " << error;
                    ASSERT_TRUE(writer.finish(error)) << where << ": " << error;
                    EXPECT_TRUE(same_text(read_file(FILE_NAME), by_write + reference_block(100.0, sums))) << where;
                }
            }
        }
    }
}

// Without the test hook: a block of several 8 MiB pieces given in one call
// and in slabs that do not line up with them.
TEST_F(InScratch, AHugeCountIsWrittenInPieces) {
    constexpr std::size_t POINTS = 1'300'000;
    pool_threads pool(4);
    const std::vector<double> sums = values_of(POINTS, value_kinds::any, 77);
    snapshot_writer writer(POINTS);
    const std::vector<std::string> pieces = block_pieces(writer, 5.0, sums);
    ASSERT_GE(pieces.size(), 3u);
    std::string expected;
    for (const std::string& piece : pieces) expected += piece;
    ASSERT_TRUE(same_text(expected, reference_block(5.0, sums)));
    for (const std::vector<std::size_t>& slabs :
         {std::vector<std::size_t>{POINTS}, std::vector<std::size_t>{1, 300'001, 999'997, 1},
          std::vector<std::size_t>(13, 100'000)}) {
        unlink(FILE_NAME);
        std::string error;
        ASSERT_TRUE(stream_block(writer, FILE_NAME, 5.0, sums, slabs, error) && writer.finish(error)) << error;
        EXPECT_TRUE(same_text(read_file(FILE_NAME), expected)) << slabs.size() << " slabs";
    }
}

// ---- cancelling ---------------------------------------------------------------

constexpr std::size_t POINTS = 2000, PIECE_POINTS = 300;  // 7 pieces

// Cancelled with nothing added, with pieces in the file and with every value
// in but before the close: a file that was there holds what it had, a file
// the block made is gone, and the lock is free for the next block. A block
// cut short that open_block removed stays removed.
TEST_F(InScratch, CancelTakesEveryByteBackOut) {
    pool_threads pool(3);
    const std::vector<double> sums = values_of(POINTS, value_kinds::any, 5);
    snapshot_writer writer(POINTS, in_pieces(PIECE_POINTS));
    const std::vector<std::string> pieces = block_pieces(writer, 0.0, sums);
    const std::string whole = reference_block(0.0, sums);
    const std::string torn = pieces[0] + pieces[1];
    for (const std::size_t added : {std::size_t{0}, std::size_t{1}, 4 * PIECE_POINTS + 17, POINTS}) {
        for (const std::string& before : {std::string(), std::string("notes\n"), whole, whole + torn}) {
            const std::string where = std::to_string(added) + " values, " + std::to_string(before.size()) + " bytes before";
            unlink(FILE_NAME);
            if (!before.empty()) write_file(FILE_NAME, before);
            std::string error;
            ::testing::internal::CaptureStderr();
            ASSERT_TRUE(writer.open_block(FILE_NAME, 60.0, error)) << where << ": " << error;
            ASSERT_TRUE(writer.add_values(sums.data(), added, error)) << where << ": " << error;
            writer.cancel_block();
            const std::string warnings = ::testing::internal::GetCapturedStderr();
            EXPECT_FALSE(writer.block_open()) << where;
            if (before.empty()) {
                EXPECT_FALSE(file_exists(FILE_NAME)) << where;
            } else {
                const bool was_torn = before.size() > whole.size();
                EXPECT_TRUE(same_text(read_file(FILE_NAME), was_torn ? whole : before)) << where;
                EXPECT_EQ(warnings, was_torn ? "grainview: warning: removed a snapshot block cut short from the end of "
                                               "'grain_0.dat' (" + std::to_string(torn.size()) + " bytes)\n"
                                             : "")
                    << where;
            }
            // The lock went with the cancel: another writer appends at once.
            snapshot_writer other(POINTS);
            ASSERT_TRUE(other.write(FILE_NAME, 1.0, sums.data(), error) && other.finish(error)) << where << ": " << error;
            const std::string kept = before.size() > whole.size() ? whole : before;
            EXPECT_TRUE(same_text(read_file(FILE_NAME), kept + reference_block(1.0, sums))) << where;
        }
    }
}

// A block still open when the writer ends, or when the run finishes,
// comes back out as a cancelled one does.
TEST_F(InScratch, ABlockLeftOpenIsCancelledAtTheEnd) {
    pool_threads pool(1);
    const std::vector<double> sums = values_of(POINTS, value_kinds::no_signs, 6);
    std::string error;
    {
        snapshot_writer writer(POINTS, in_pieces(PIECE_POINTS));
        ASSERT_TRUE(writer.open_block(FILE_NAME, 0.0, error)) << error;
        ASSERT_TRUE(writer.add_values(sums.data(), 3 * PIECE_POINTS, error)) << error;
        EXPECT_GT(read_file(FILE_NAME).size(), 0u) << "pieces are in the file while the block is open";
    }
    EXPECT_FALSE(file_exists(FILE_NAME));
    write_file(FILE_NAME, "notes\n");
    snapshot_writer writer(POINTS, in_pieces(PIECE_POINTS));
    ASSERT_TRUE(writer.open_block(FILE_NAME, 0.0, error)) << error;
    ASSERT_TRUE(writer.add_values(sums.data(), POINTS - 1, error)) << error;
    EXPECT_TRUE(writer.finish(error)) << error;
    EXPECT_FALSE(writer.block_open());
    EXPECT_EQ(read_file(FILE_NAME), "notes\n");
}

// Calls out of order are the caller's mistakes: they throw, and the block
// open meanwhile is still cancelled at the end.
TEST_F(InScratch, CallsOutOfOrderThrow) {
    pool_threads pool(1);
    const std::vector<double> sums = values_of(POINTS, value_kinds::no_signs, 7);
    snapshot_writer writer(POINTS, in_pieces(PIECE_POINTS));
    std::string error;
    EXPECT_THROW(writer.add_values(sums.data(), 1, error), std::logic_error);
    EXPECT_THROW(writer.close_block(error), std::logic_error);
    writer.cancel_block();  // nothing open: nothing to do
    ASSERT_TRUE(writer.open_block(FILE_NAME, 0.0, error)) << error;
    EXPECT_THROW(writer.open_block("grain_1.dat", 0.0, error), std::logic_error);
    EXPECT_THROW(writer.write("grain_1.dat", 0.0, sums.data(), error), std::logic_error);
    const char* text;
    EXPECT_THROW(writer.format_block(0.0, sums.data(), &text), std::logic_error);
    ASSERT_TRUE(writer.add_values(sums.data(), POINTS - 1, error)) << error;
    EXPECT_THROW(writer.add_values(sums.data(), 2, error), std::logic_error);
    EXPECT_THROW(writer.close_block(error), std::logic_error);
    EXPECT_TRUE(writer.block_open());
    writer.cancel_block();
    EXPECT_FALSE(file_exists(FILE_NAME));
    EXPECT_FALSE(file_exists("grain_1.dat"));
}

TEST_F(InScratch, NamesThatAreNotRegularFilesAreRefused) {
    pool_threads pool(1);
    write_file("target", "keep");
    ASSERT_EQ(symlink("target", "link"), 0);
    ASSERT_EQ(mkfifo("fifo", 0644), 0);
    ASSERT_EQ(mkdir("dir", 0755), 0);
    const struct {
        const char* name;
        const char* message;
    } cases[] = {
        {"link", "cannot open 'grain_0.dat': not a regular file (a symbolic link)"},
        {"fifo", "cannot open 'grain_0.dat': not a regular file (a FIFO)"},
        {"dir", "cannot open 'grain_0.dat': Is a directory"},
    };
    snapshot_writer writer(POINTS);
    for (const auto& c : cases) {
        ASSERT_EQ(rename(c.name, FILE_NAME), 0);
        std::string error;
        EXPECT_FALSE(writer.open_block(FILE_NAME, 0.0, error)) << c.name;
        EXPECT_EQ(error, c.message);
        EXPECT_FALSE(writer.block_open());
        ASSERT_EQ(rename(FILE_NAME, c.name), 0);
    }
    EXPECT_EQ(read_file("target"), "keep");
}

// Between slabs the stop signals reach the run, which is how it sees a stop
// in the middle of a frame.
TEST_F(InScratch, StopSignalsAreNotHeldBetweenSlabs) {
    pool_threads pool(1);
    const std::vector<double> sums = values_of(POINTS, value_kinds::no_signs, 8);
    snapshot_writer writer(POINTS, in_pieces(PIECE_POINTS));
    auto blocked = [] {
        sigset_t now;
        pthread_sigmask(SIG_BLOCK, nullptr, &now);
        return sigismember(&now, SIGTERM) == 1 || sigismember(&now, SIGINT) == 1 || sigismember(&now, SIGHUP) == 1;
    };
    ASSERT_FALSE(blocked());
    std::string error;
    ASSERT_TRUE(writer.open_block(FILE_NAME, 0.0, error)) << error;
    EXPECT_FALSE(blocked());
    for (std::size_t at = 0; at < POINTS; at += 400) {
        ASSERT_TRUE(writer.add_values(sums.data() + at, 400, error)) << error;
        EXPECT_FALSE(blocked()) << at;
    }
    ASSERT_TRUE(writer.close_block(error)) << error;
    EXPECT_FALSE(blocked());
    writer.cancel_block();
    EXPECT_TRUE(writer.finish(error)) << error;
}

// The slow-write hook paces streamed blocks too: sixteen parts of a block
// of unsigned values, a pause before each but the first.
TEST_F(InScratch, SlowWritesPauseWithinStreamedBlocks) {
    pool_threads pool(1);
    const std::vector<double> sums = values_of(POINTS, value_kinds::no_signs, 9);
    snapshot_faults faults = in_pieces(PIECE_POINTS);
    faults.slow_write_ms = 20;
    snapshot_writer writer(POINTS, faults);
    std::string error;
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(stream_block(writer, FILE_NAME, 0.0, sums, random_split(POINTS, PIECE_POINTS, 3), error)) << error;
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, std::chrono::milliseconds(15 * 20));
    ASSERT_TRUE(writer.finish(error)) << error;
    EXPECT_TRUE(same_text(read_file(FILE_NAME), reference_block(0.0, sums)));
}

// ---- late flush failures ------------------------------------------------------

// A streamed block's flush that fails is taken up by finish, and by the next
// block of the same file (streamed or written), as a written block's is:
// the block comes back out.
TEST_F(InScratch, ALateFlushFailureTakesAStreamedBlockBackOut) {
    pool_threads pool(1);
    const std::vector<double> sums = values_of(POINTS, value_kinds::any, 10);
    const std::vector<std::size_t> slabs = random_split(POINTS, PIECE_POINTS, 4);
    const std::string whole = reference_block(0.0, sums);
    snapshot_faults failing = in_pieces(PIECE_POINTS);
    failing.flush_errno = EIO;
    const std::string message = "cannot write 'grain_0.dat': Input/output error";
    for (const std::string& before : {std::string(), whole}) {
        unlink(FILE_NAME);
        if (!before.empty()) write_file(FILE_NAME, before);
        std::string error;
        {
            snapshot_writer writer(POINTS, failing);
            ASSERT_TRUE(stream_block(writer, FILE_NAME, 60.0, sums, slabs, error)) << error;
            EXPECT_FALSE(writer.finish(error));
            EXPECT_EQ(error, message);
        }
        EXPECT_EQ(file_exists(FILE_NAME), !before.empty());
        if (!before.empty()) {
            EXPECT_TRUE(same_text(read_file(FILE_NAME), before));
        }
        // The next block of the file takes up the failure first.
        {
            snapshot_writer writer(POINTS, failing);
            ASSERT_TRUE(stream_block(writer, FILE_NAME, 60.0, sums, slabs, error)) << error;
            error.clear();
            EXPECT_FALSE(writer.open_block(FILE_NAME, 100.0, error));
            EXPECT_EQ(error, message);
            EXPECT_FALSE(writer.block_open());
            ASSERT_TRUE(writer.write(FILE_NAME, 100.0, sums.data(), error)) << error;
            EXPECT_FALSE(writer.open_block(FILE_NAME, 200.0, error));
            EXPECT_EQ(error, message);
            EXPECT_TRUE(writer.finish(error)) << error;
        }
        EXPECT_EQ(file_exists(FILE_NAME), !before.empty());
        if (!before.empty()) {
            EXPECT_TRUE(same_text(read_file(FILE_NAME), before));
        }
    }
}

// ---- failures in a slab ---------------------------------------------------------

// What a forked child that streamed a block sends back: which call failed
// (0 for none), its error, whether the block was still open after it.
struct child_outcome {
    int failed_call = -1;
    std::string error;
    bool still_open = true;
};

// Runs `body` in a forked child with `file_size_limit` bytes of file size
// (a write past it then fails with EFBIG); the child sends its outcome back
// on a pipe, which the limit does not bound.
template <class Body>
child_outcome in_child(long long file_size_limit, Body body) {
    int channel[2];
    if (pipe(channel) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(channel[0]);
        std::signal(SIGXFSZ, SIG_IGN);
        if (file_size_limit >= 0) {
            const rlimit limit{static_cast<rlim_t>(file_size_limit), static_cast<rlim_t>(file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        const child_outcome o = body();
        const std::string message = std::to_string(o.failed_call) + (o.still_open ? "o" : "c") + o.error;
        [[maybe_unused]] const ssize_t put = write(channel[1], message.data(), message.size());
        _exit(0);
    }
    close(channel[1]);
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = read(channel[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
    close(channel[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    child_outcome o;
    if (got.empty() || !WIFEXITED(status)) return o;
    std::size_t digits = 0;
    o.failed_call = std::stoi(got, &digits);
    o.still_open = got[digits] == 'o';
    o.error = got.substr(digits + 1);
    return o;
}

// Streams the block in slabs of `slab` values; the outcome names the call
// that failed: 1 open_block, 2 add_values, 3 close_block.
child_outcome stream_and_tell(snapshot_writer& writer, const std::vector<double>& sums, std::size_t slab) {
    child_outcome o;
    o.failed_call = 0;
    if (!writer.open_block(FILE_NAME, 60.0, o.error)) {
        o.failed_call = 1;
    } else {
        for (std::size_t at = 0; at < sums.size() && o.failed_call == 0; at += slab)
            if (!writer.add_values(sums.data() + at, std::min(slab, sums.size() - at), o.error)) o.failed_call = 2;
        if (o.failed_call == 0 && !writer.close_block(o.error)) o.failed_call = 3;
        if (o.failed_call == 0 && !writer.finish(o.error)) o.failed_call = 4;
    }
    o.still_open = writer.block_open();
    return o;
}

// The file a block goes into: none, or one holding `before`.
void start_with(const std::string& before) {
    unlink(FILE_NAME);
    if (!before.empty()) write_file(FILE_NAME, before);
}

// The file after a block that failed or was cancelled: one the block made
// is gone (no empty file is left), another holds what it had before.
void expect_as_it_was(const std::string& before, const std::string& where) {
    if (before.empty())
        EXPECT_FALSE(file_exists(FILE_NAME)) << where << ": no empty file is left";
    else
        EXPECT_TRUE(same_text(read_file(FILE_NAME), before)) << where;
}

// A file size limit reached in any piece (in the first, at a piece's end so
// that the next write fails with nothing of it in, in the last one, one
// byte short of the block) fails the call that writes that piece and takes
// the block's earlier pieces back out; a limit the block just fits in is no
// failure.
TEST_F(InScratch, AFileSizeLimitInAnySlabLeavesTheFileAsItWas) {
    pool_threads pool(1);  // the child formats on its own thread
    const std::vector<double> sums = values_of(POINTS, value_kinds::no_signs, 11);
    snapshot_writer reference(POINTS, in_pieces(PIECE_POINTS));
    const std::vector<std::string> pieces = block_pieces(reference, 60.0, sums);
    ASSERT_EQ(pieces.size(), 7u);
    const std::size_t block = reference_block(60.0, sums).size();
    const struct {
        const char* name;
        std::size_t room;  // bytes the limit leaves for the block
        int failed_call;   // with slabs of 250 values: the last piece and a third of the one before at the close
    } cases[] = {
        {"in the first piece", 100, 2},
        {"at the end of the first piece", pieces[0].size(), 2},
        {"one byte into the second piece", pieces[0].size() + 1, 2},
        {"in the end of the sixth piece, written at the close", block - pieces[6].size() - 10, 3},
        {"at the end of the sixth piece", block - pieces[6].size(), 3},
        {"one byte short of the block", block - 1, 3},
        {"the block just fits", block, 0},
    };
    for (const std::string& before : {std::string(), std::string("notes\n")}) {
        for (const auto& c : cases) {
            const std::string where = std::string(c.name) + (before.empty() ? ", a new file" : ", after notes");
            start_with(before);
            const child_outcome o = in_child(static_cast<long long>(before.size() + c.room), [&] {
                snapshot_writer writer(POINTS, in_pieces(PIECE_POINTS));
                return stream_and_tell(writer, sums, 250);
            });
            EXPECT_EQ(o.failed_call, c.failed_call) << where << ": " << o.error;
            EXPECT_FALSE(o.still_open) << where;
            if (c.failed_call == 0) {
                EXPECT_TRUE(same_text(read_file(FILE_NAME), before + reference_block(60.0, sums))) << where;
                continue;
            }
            EXPECT_EQ(o.error, "cannot write 'grain_0.dat': File too large") << where;
            expect_as_it_was(before, where);
        }
    }
}

// A full piece is written on the writer's thread after the add_values that
// filled it has returned: a failure of that write (a file size limit) is
// reported by the next call that waits for it, an add_values that fills
// the next piece, close_block or finish, with the message of a failure in
// the call itself, and the block comes back out; a cancel takes the block
// out without a word, the run having a reason of its own.
TEST_F(InScratch, AFailedBackgroundWriteIsReportedByTheNextCall) {
    pool_threads pool(1);  // the child formats on its own thread
    const std::vector<double> sums = values_of(POINTS, value_kinds::sparse_signs, 15);
    snapshot_writer reference(POINTS, in_pieces(PIECE_POINTS));
    const std::vector<std::string> pieces = block_pieces(reference, 60.0, sums);
    ASSERT_EQ(pieces.size(), 7u);
    std::size_t five_pieces = 0;
    for (std::size_t p = 0; p < 5; ++p) five_pieces += pieces[p].size();
    enum class next_call { add_values, close_block, finish, cancel };
    const struct {
        const char* name;
        std::size_t room;                // bytes the limit leaves for the block
        std::vector<std::size_t> added;  // slabs before the piece that fails is written
        next_call next;
    } cases[] = {
        {"the first piece, then add_values", 100, {PIECE_POINTS}, next_call::add_values},
        {"the third piece, then add_values", pieces[0].size() + pieces[1].size() + 50,
         {PIECE_POINTS, PIECE_POINTS, PIECE_POINTS}, next_call::add_values},
        {"the sixth piece, then close_block", five_pieces + 10, {5 * PIECE_POINTS, POINTS - 5 * PIECE_POINTS},
         next_call::close_block},
        {"the first piece, then finish", 100, {PIECE_POINTS + 7}, next_call::finish},
        {"the second piece, then cancel", pieces[0].size() + 1, {2 * PIECE_POINTS}, next_call::cancel},
    };
    for (const std::string& before : {std::string(), std::string("notes\n")}) {
        for (const auto& c : cases) {
            const std::string where = std::string(c.name) + (before.empty() ? ", a new file" : ", after notes");
            start_with(before);
            // failed_call: 1 open_block, 2 on for the slabs, then the next call.
            const child_outcome o = in_child(static_cast<long long>(before.size() + c.room), [&] {
                snapshot_writer writer(POINTS, in_pieces(PIECE_POINTS));
                child_outcome got;
                got.failed_call = 0;
                if (!writer.open_block(FILE_NAME, 60.0, got.error)) got.failed_call = 1;
                std::size_t at = 0;
                for (std::size_t s = 0; s < c.added.size() && got.failed_call == 0; ++s) {
                    if (!writer.add_values(sums.data() + at, c.added[s], got.error))
                        got.failed_call = 2 + static_cast<int>(s);
                    at += c.added[s];
                }
                if (got.failed_call == 0) {
                    bool ok = true;
                    switch (c.next) {
                        case next_call::add_values:
                            ok = writer.add_values(sums.data() + at, PIECE_POINTS, got.error);
                            break;
                        case next_call::close_block: ok = writer.close_block(got.error); break;
                        case next_call::finish: ok = writer.finish(got.error); break;
                        case next_call::cancel: writer.cancel_block(); break;
                    }
                    int call = 2 + static_cast<int>(c.added.size());  // the call's number
                    if (!ok) got.failed_call = call;
                    // A free buffer lets the next add_values go on without
                    // waiting for the write: the calls after it, up to the
                    // close, meet the failure.
                    while (ok && c.next == next_call::add_values) {
                        ++call;
                        at += PIECE_POINTS;
                        ok = at < POINTS ? writer.add_values(sums.data() + at, std::min(PIECE_POINTS, POINTS - at),
                                                             got.error)
                                         : writer.close_block(got.error);
                        if (!ok) got.failed_call = call;
                        if (at >= POINTS) break;
                    }
                }
                got.still_open = writer.block_open();
                return got;
            });
            EXPECT_FALSE(o.still_open) << where;
            if (c.next == next_call::cancel) {
                EXPECT_EQ(o.failed_call, 0) << where << ": " << o.error;
                EXPECT_EQ(o.error, "") << where;
            } else {
                // Never a call before the one after the piece was handed over.
                const int next = 2 + static_cast<int>(c.added.size());
                if (c.next == next_call::add_values)
                    EXPECT_GE(o.failed_call, next) << where << ": " << o.error;
                else
                    EXPECT_EQ(o.failed_call, next) << where << ": " << o.error;
                EXPECT_EQ(o.error, "cannot write 'grain_0.dat': File too large") << where;
            }
            expect_as_it_was(before, where);
        }
    }
}

// A cancel while the writer's thread is still writing a piece (slow writes:
// a pause between its parts) waits for that write to end before it cuts
// the file back and closes it, so that nothing of the block comes in after
// the cut, nor into a file opened next (which may get the same descriptor);
// the file is as it was, and stays so.
TEST_F(InScratch, ACancelDuringAPendingWriteLeavesTheFileExact) {
    pool_threads pool(2);
    const std::vector<double> sums = values_of(POINTS, value_kinds::no_signs, 16);
    snapshot_faults slow = in_pieces(PIECE_POINTS);
    slow.slow_write_ms = 60;
    snapshot_writer writer(POINTS, slow);
    const std::vector<std::string> pieces = block_pieces(writer, 60.0, sums);
    const std::string whole = reference_block(0.0, sums);
    // Values added: the first piece pending; two pieces written and the
    // third pending; every piece but the last written or pending.
    for (const std::size_t added : {PIECE_POINTS, 3 * PIECE_POINTS + 10, POINTS}) {
        std::size_t handed = 0;  // bytes of the pieces handed over
        for (std::size_t p = 0; p < std::min<std::size_t>(added, POINTS - 1) / PIECE_POINTS; ++p)
            handed += pieces[p].size();
        for (const std::string& before : {std::string(), whole}) {
            const std::string where =
                std::to_string(added) + " values, " + std::to_string(before.size()) + " bytes before";
            start_with(before);
            std::string error;
            ASSERT_TRUE(writer.open_block(FILE_NAME, 60.0, error)) << where << ": " << error;
            ASSERT_TRUE(writer.add_values(sums.data(), added, error)) << where << ": " << error;
            // add_values has not waited for the last piece it handed over:
            // with pauses of 60 ms between its parts it is not all in yet.
            EXPECT_LT(read_file(FILE_NAME).size(), before.size() + handed) << where;
            writer.cancel_block();
            const int next = open("next.dat", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(next, 0);
            EXPECT_FALSE(writer.block_open()) << where;
            EXPECT_EQ(file_exists(FILE_NAME), !before.empty()) << where;
            std::this_thread::sleep_for(std::chrono::milliseconds(150));  // longer than a pause
            close(next);
            EXPECT_EQ(read_file("next.dat"), "") << where;
            expect_as_it_was(before, where);
        }
    }
    std::string error;
    EXPECT_TRUE(writer.finish(error)) << error;
}

// A full disk (a small tmpfs; root only): the block that does not fit
// comes back out, and the file is as it was.
TEST_F(InScratch, AFullDiskLeavesTheFileAsItWas) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    ASSERT_EQ(mkdir("disk", 0755), 0);
    if (mount("tmpfs", "disk", "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    struct unmount {
        ~unmount() { umount2("disk", MNT_DETACH); }
    } unmount_at_end;
    constexpr std::size_t BIG = 40'000;  // 600 kB: more than the disk
    pool_threads pool(3);
    const std::vector<double> sums = values_of(BIG, value_kinds::any, 12);
    snapshot_writer writer(BIG, in_pieces(3000));
    for (const std::string& before : {std::string(), std::string("notes\n")}) {
        unlink("disk/grain_0.dat");
        if (!before.empty()) write_file("disk/grain_0.dat", before);
        std::string error;
        ASSERT_TRUE(writer.open_block("disk/grain_0.dat", 0.0, error)) << error;
        bool ok = true;
        for (std::size_t at = 0; at < BIG && ok; at += 1000) ok = writer.add_values(sums.data() + at, 1000, error);
        if (ok) ok = writer.close_block(error);
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, "cannot write 'disk/grain_0.dat': No space left on device");
        EXPECT_FALSE(writer.block_open());
        if (before.empty())
            EXPECT_FALSE(file_exists("disk/grain_0.dat"));
        else
            EXPECT_EQ(read_file("disk/grain_0.dat"), before);
    }
}

// ---- a run killed between slabs ---------------------------------------------

// A run that dies with its block open (a kill, a second stop signal) leaves
// the pieces written so far: the next run's block, streamed or written,
// removes them with the warning and goes in whole.
TEST_F(InScratch, ABlockTornBetweenSlabsIsRemovedByTheNextRun) {
    pool_threads pool(1);
    const std::vector<double> sums = values_of(POINTS, value_kinds::any, 13);
    snapshot_writer writer(POINTS, in_pieces(PIECE_POINTS));
    const std::vector<std::string> pieces = block_pieces(writer, 60.0, sums);
    const std::string earlier = reference_block(0.0, sums);
    for (const std::string& before : {std::string(), earlier}) {
        // Slabs of 250: after k of them the first 250k / 300 pieces are full
        // and handed to the writer's thread, which goes on writing after the
        // last add_values has returned; the kill comes once the last of them
        // is in the file, while the run would read the next slab, or (with
        // slow writes) once part of it is.
        for (const std::size_t slabs : {std::size_t{2}, std::size_t{5}, std::size_t{7}}) {
            for (const bool next_streams : {false, true}) {
                for (const bool mid_write : {false, true}) {
                    const std::string where = std::to_string(slabs) + " slabs, " + std::to_string(before.size()) +
                                              " bytes before" + (next_streams ? ", streamed" : ", written") +
                                              (mid_write ? ", killed in a write" : "");
                    unlink(FILE_NAME);
                    if (!before.empty()) write_file(FILE_NAME, before);
                    const std::size_t full = 250 * slabs / PIECE_POINTS;
                    std::size_t in_file = 0;
                    for (std::size_t p = 0; p < full; ++p) in_file += pieces[p].size();
                    const std::size_t least = in_file - pieces[full - 1].size();
                    in_child(-1, [&] {
                        snapshot_faults faults = in_pieces(PIECE_POINTS);
                        faults.slow_write_ms = mid_write ? 20 : 0;
                        snapshot_writer dying(POINTS, faults);
                        std::string error;
                        if (!dying.open_block(FILE_NAME, 60.0, error)) _exit(1);
                        for (std::size_t s = 0; s < slabs; ++s)
                            if (!dying.add_values(sums.data() + 250 * s, 250, error)) _exit(1);
                        const std::size_t awaited = before.size() + (mid_write ? least + 1 : in_file);
                        struct stat st;
                        for (int wait = 0; wait < 10'000; ++wait) {
                            if (stat(FILE_NAME, &st) == 0 && static_cast<std::size_t>(st.st_size) >= awaited) break;
                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        }
                        _exit(0);  // no cancel, no destructor: as if killed
                        return child_outcome{};
                    });
                    const std::string left = read_file(FILE_NAME);
                    ASSERT_EQ(left.compare(0, before.size(), before), 0) << where;
                    const std::string torn = left.substr(before.size());
                    if (mid_write) {
                        ASSERT_GT(torn.size(), least) << where;
                        ASSERT_LE(torn.size(), in_file) << where;
                    } else {
                        ASSERT_EQ(torn.size(), in_file) << where;
                    }
                    ASSERT_TRUE(same_text(torn, reference_block(60.0, sums).substr(0, torn.size()))) << where;
                    std::string error;
                    ::testing::internal::CaptureStderr();
                    const bool ok = next_streams ? stream_block(writer, FILE_NAME, 60.0, sums, {POINTS}, error)
                                                 : writer.write(FILE_NAME, 60.0, sums.data(), error);
                    const bool finished = writer.finish(error);
                    const std::string warnings = ::testing::internal::GetCapturedStderr();
                    ASSERT_TRUE(ok && finished) << where << ": " << error;
                    EXPECT_TRUE(same_text(read_file(FILE_NAME), before + reference_block(60.0, sums))) << where;
                    EXPECT_EQ(warnings,
                              "grainview: warning: removed a snapshot block cut short from the end of 'grain_0.dat' (" +
                                  std::to_string(torn.size()) + " bytes)\n")
                        << where;
                }
            }
        }
    }
}

// ---- writers at once --------------------------------------------------------------

// Writers of one file at once, two streaming their blocks in slabs with
// pauses between them and one writing whole blocks: every block arrives
// whole and in one stretch, none is lost.
TEST_F(InScratch, WritersAtOnceEachGetWholeBlocks) {
    constexpr int BLOCKS = 6;
    pool_threads pool(3);
    const std::vector<double> sums = values_of(POINTS, value_kinds::sparse_signs, 14);
    snapshot_faults slow = in_pieces(PIECE_POINTS);
    slow.slow_write_ms = 1;
    auto streams = [&](double time, bool& ok) {
        snapshot_writer writer(POINTS, slow);
        std::string error;
        ok = true;
        for (int b = 0; b < BLOCKS && ok; ++b) {
            ok = writer.open_block(FILE_NAME, time, error);
            for (std::size_t at = 0; at < POINTS && ok; at += 500) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));  // reading the next slab
                ok = writer.add_values(sums.data() + at, 500, error);
            }
            ok = ok && writer.close_block(error);
        }
        ok = ok && writer.finish(error);
        EXPECT_TRUE(ok) << error;
    };
    auto writes = [&](double time, bool& ok) {
        snapshot_writer writer(POINTS, slow);
        std::string error;
        ok = true;
        for (int b = 0; b < BLOCKS && ok; ++b) ok = writer.write(FILE_NAME, time, sums.data(), error);
        ok = ok && writer.finish(error);
        EXPECT_TRUE(ok) << error;
    };
    bool ok[3] = {false, false, false};
    std::thread a([&] { streams(1.0, ok[0]); });
    std::thread b([&] { streams(2.0, ok[1]); });
    std::thread c([&] { writes(3.0, ok[2]); });
    a.join();
    b.join();
    c.join();
    ASSERT_TRUE(ok[0] && ok[1] && ok[2]);
    const std::string text = read_file(FILE_NAME);
    const std::string blocks[3] = {reference_block(1.0, sums), reference_block(2.0, sums), reference_block(3.0, sums)};
    ASSERT_EQ(blocks[0].size(), blocks[1].size());
    ASSERT_EQ(blocks[0].size(), blocks[2].size());
    ASSERT_EQ(text.size(), 3 * BLOCKS * blocks[0].size());
    int count[3] = {0, 0, 0};
    for (std::size_t at = 0; at < text.size(); at += blocks[0].size())
        for (int w = 0; w < 3; ++w) count[w] += text.compare(at, blocks[w].size(), blocks[w]) == 0;
    EXPECT_EQ(count[0], BLOCKS);
    EXPECT_EQ(count[1], BLOCKS);
    EXPECT_EQ(count[2], BLOCKS);
}

}  // namespace
