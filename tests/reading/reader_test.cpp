// The frame reader: token syntax, the end of the data, and bad input.
#include "reading/frame_reader.h"
#include "core/frame_store.h"
#include "core/worker_pool.h"
#include "support/frame_text.h"
#include "support/pool_threads.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <random>

using namespace test_support;

namespace {

// The store every read of these tests fills.
frame_store& store() {
    // The store outlives each test, so a read starts from whatever the read before it left behind.
    // Checks must therefore look at what the latest frame wrote, or rely on older values on
    // purpose.
    static frame_store the_store;
    return the_store;
}

// A frame whose point 0 holds the given entry text ("id value") and whose
// other points are empty.
std::string frame_with_point0(const std::string& point0, const std::string& time = "1") {
    // The count of point 0 starts right after the time and one space, so with a one-digit time it
    // stands in column 3. The expected positions in the error cases depend on this: "1 4 inf"
    // becomes "1 1 4 inf 0 0 ...", which puts the 'i' in column 7.
    std::string text = time + " " + point0;
    for (int p = 1; p < DEFAULT_POINTS; ++p) text += " 0";
    return text + "\n";
}

// Holds the outcome apart from the stream, since the next read_one attaches the same stream to
// other bytes. The error text is a string of its own for that reason.
struct read_result {
    read_status status;
    bool at_end;
    std::string error;
};

// Reads the first frame, or with all_frames every frame up to the first
// that does not read.
read_result read_one(const std::string& bytes, bool fast = true, bool all_frames = false) {
    // One stream serves all calls, including those that follow a failed read, so attaching must
    // bring line, column and frame number back to their start. The expected messages would be off
    // otherwise.
    static frame_stream stream;
    attach_bytes(stream, bytes, "frames.txt", fast);
    read_result r;
    do {
        // With all_frames the status kept is that of the last read, and the store is left with
        // what that read did. The at_end test stops the loop after a good last frame; without it
        // one more read would turn the result into no_frame.
        r.status = read_frame(stream, store());
    } while (all_frames && r.status == read_status::frame && !stream.at_end());
    r.at_end = stream.at_end();
    r.error = stream.error_message();
    return r;
}

struct real_case {
    const char* text;
    double expected;
};

// The fixture adds nothing of its own; it gives the parameter table a type to attach to.
class RealForms : public ::testing::TestWithParam<real_case> {};

// Writes the form as the only entry of point 0, with id 7, and reads it back from slot 1, as entry
// slots count from 1. Both the fast and the exact path must give the same double.
TEST_P(RealForms, ReadsAsTheValue) {
    const real_case c = GetParam();
    for (bool fast : {true, false}) {
        const read_result r = read_one(frame_with_point0(std::string("1 7 ") + c.text), fast);
        // Stops the test here on failure, because the store would still hold the value of an
        // earlier case and the comparison below would say nothing about this one.
        ASSERT_EQ(r.status, read_status::frame) << c.text << ": " << r.error;
        const double got = store().value(0, 1);
        // Compares the bytes and not the numbers, because -0.0 == 0.0 holds and a lost sign in the
        // "-0" case would go unnoticed.
        EXPECT_EQ(std::memcmp(&got, &c.expected, sizeof got), 0)
            << c.text << " read as " << got << (fast ? " (fast)" : " (exact)");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Reader, RealForms,
    ::testing::Values(real_case{"-.5", -0.5}, real_case{"5.", 5.0}, real_case{"1e-3", 0.001},
                      real_case{"2E+05", 200000.0}, real_case{"60", 60.0}, real_case{"+0.25", 0.25},
                      real_case{"-0", -0.0}, real_case{"007.50", 7.5}, real_case{"1e", 1.0}, real_case{"1e+", 1.0},
                      real_case{"2.5E-", 2.5}, real_case{".5e1", 5.0}, real_case{"0.1", 0.1},
                      real_case{"1e999", HUGE_VAL}, real_case{"-1e999", -HUGE_VAL}, real_case{"1e-400", 0.0},
                      real_case{"4.9e-324", 4.9e-324}, real_case{"2.2250738585072011e-308", 2.2250738585072011e-308},
                      real_case{"0.30000000000000000000000000000000000001", 0.3},
                      real_case{"1.00000000000000011102230246251565404236316680908203125", 1.0},
                      real_case{"1.000000000000000111022302462515654042363166809082031251", 1.0000000000000002},
                      real_case{"9007199254740993", 9007199254740992.0},
                      // The forms most values take, and their near misses.
                      real_case{"0.629409", 0.629409}, real_case{"9.999999", 9.999999}, real_case{"1", 1.0},
                      real_case{"0", 0.0}, real_case{"0.000000", 0.0}, real_case{"0.000001", 0.000001},
                      real_case{"-0.500000", -0.5}, real_case{"0.1234567", 0.1234567}, real_case{"10.000000", 10.0},
                      real_case{"0.62940", 0.6294}, real_case{"0.629409e1", 6.29409}));

// The numbers are kept as text so that signs and leading zeros reach the reader as written.
struct int_case {
    const char* count;
    const char* id;
    int expected_count;
    int expected_id;
};

class IntForms : public ::testing::TestWithParam<int_case> {};

// The count must be understood before the id can be found, so a misread count also shows up as a
// wrong id or a failed read.
TEST_P(IntForms, ReadAsDecimal) {
    const int_case c = GetParam();
    for (bool fast : {true, false}) {
        const read_result r = read_one(frame_with_point0(std::string(c.count) + " " + c.id + " 0.5"), fast);
        ASSERT_EQ(r.status, read_status::frame) << r.error;
        EXPECT_EQ(store().count(0), c.expected_count);
        EXPECT_EQ(store().id(0, 1), c.expected_id);
    }
}

// A leading zero does not mean octal: "010" is 10, not 8. Sixteen digits still fit when most of
// them are leading zeros, so the limit applies to the value and not to the length. The lowest id
// is written as -2147483647 - 1 because 2147483648 by itself does not fit in an int.
INSTANTIATE_TEST_SUITE_P(Reader, IntForms,
                         ::testing::Values(int_case{"1", "+7", 1, 7}, int_case{"+1", "010", 1, 10},
                                           int_case{"01", "-3", 1, -3}, int_case{"1", "2147483647", 1, 2147483647},
                                           int_case{"1", "-2147483648", 1, -2147483647 - 1},
                                           int_case{"1", "0000000000000042", 1, 42}));

// After count 1, the id takes "3" and stops at the '-', which cannot continue an integer. The
// value then starts at that sign and gives -1.5, with no whitespace needed between the two.
TEST(Reader, JoinedTokensSplitWhereTheFirstCannotGoOn) {
    const read_result r = read_one(frame_with_point0("1 3-1.5"));
    ASSERT_EQ(r.status, read_status::frame) << r.error;
    EXPECT_EQ(store().id(0, 1), 3);
    EXPECT_EQ(store().value(0, 1), -1.5);
}

// The text spreads over three points: -2 belongs to point 0, 0 to point 1, and "1 9 0.75" to point
// 2. The negative count is stored as it stands. The helper still appends its usual zeros, so two
// counts are left over after the frame, which a single read does not reach.
TEST(Reader, CountsOfZeroOrBelowHaveNoEntries) {
    const read_result r = read_one(frame_with_point0("-2 0 1 9 0.75"));
    ASSERT_EQ(r.status, read_status::frame) << r.error;
    EXPECT_EQ(store().count(0), -2);
    EXPECT_EQ(store().count(1), 0);
    EXPECT_EQ(store().count(2), 1);
    EXPECT_EQ(store().value(2, 1), 0.75);
}

// A read overwrites only the slots its counts cover. The second frame replaces slots 1 and 2 of
// point 0, while slots 3 to 5 keep 0.3, 0.4 and 0.5 from the first. Code that walks the entries
// must stop at the count.
TEST(Reader, SlotsAboveALowerCountKeepTheirOlderValues) {
    static frame_stream stream;
    std::string text =
        frame_with_point0("5 1 0.1 2 0.2 3 0.3 4 0.4 5 0.5", "0") + frame_with_point0("2 8 0.8 9 0.9", "10");
    attach_bytes(stream, text);
    ASSERT_EQ(read_frame(stream, store()), read_status::frame);
    ASSERT_EQ(read_frame(stream, store()), read_status::frame);
    EXPECT_EQ(store().count(0), 2);
    EXPECT_EQ(store().value(0, 2), 0.9);
    EXPECT_EQ(store().value(0, 3), 0.3);
    EXPECT_EQ(store().value(0, 5), 0.5);
    EXPECT_TRUE(stream.at_end());
}

// How the last frame ends decides when the end of the data is met.
struct ending_case {
    const char* name;
    std::string tail;  // replaces the frame's final line feed
};

class Endings : public ::testing::TestWithParam<ending_case> {};

// The end must be known as soon as the last frame is read, whatever follows it, so that a loop on
// at_end does not ask for a frame that is not there. After the first of the two frames it must
// still be false.
TEST_P(Endings, LastFrameIsReadOnceAndEndsTheData) {
    std::string frame = empty_frame("3");
    // Drops the line feed that empty_frame puts at the end, so the tail alone decides how the data
    // stop. With the empty tail, the last count runs right up to the end of the data.
    frame.pop_back();
    for (bool fast : {true, false}) {
        static frame_stream stream;
        attach_bytes(stream, empty_frame("2") + frame + GetParam().tail, "frames.txt", fast);
        ASSERT_EQ(read_frame(stream, store()), read_status::frame);
        EXPECT_FALSE(stream.at_end());
        ASSERT_EQ(read_frame(stream, store()), read_status::frame) << stream.error_message();
        EXPECT_TRUE(stream.at_end());
        EXPECT_EQ(store().frame_time, 3.0);
    }
}

// The last argument names each case after its name field. googletest accepts only letters, digits
// and underscores there, and the names must differ.
INSTANTIATE_TEST_SUITE_P(Reader, Endings,
                         ::testing::Values(ending_case{"line_feed", "\n"}, ending_case{"no_line_end", ""},
                                           ending_case{"blank_lines", "\n\n\n\r\n"},
                                           ending_case{"spaces_tabs", " \t \t"}, ending_case{"data_end_byte", "\x1A"},
                                           ending_case{"data_end_then_junk", "\n\x1Ajunk 1 2 3"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Reader, LineEndsAndLayoutDoNotChangeTheStore) {
    std::mt19937 rng(7);
    // Returning false leaves a point empty, here every third one from point 0 on. The generator is
    // captured by reference, so putting its state back below makes the next text draw the same
    // numbers.
    auto fill = [&rng](int p, std::string& count, point_entries& e) {
        if (p % 3 == 0) return false;
        const int n = 1 + static_cast<int>(rng() % 3);
        // Each entry draws its id before its value, since a braced list is evaluated from left to
        // right. The order of draws is thus fixed and the texts can be repeated.
        for (int l = 0; l < n; ++l)
            e.entries.push_back({std::to_string(rng() % 1000), std::to_string((rng() % 1000) / 999.0)});
        count = std::to_string(n);
        return true;
    };
    // Saves the state before the first text. Without putting it back before each of the others,
    // the texts would differ in their numbers and not only in their separators.
    std::mt19937 keep = rng;
    const std::string spaced = frame_text("12.5", fill, " ");
    rng = keep;
    const std::string one_per_line = frame_text("12.5", fill, "\n");
    rng = keep;
    const std::string crlf = frame_text("12.5", fill, "\r\n");
    rng = keep;
    const std::string lone_cr = frame_text("12.5", fill, "\r");

    ASSERT_EQ(read_one(spaced).status, read_status::frame);
    // The later texts hold the same frame, so even slots above a count, which a read leaves alone,
    // cannot make the digests differ.
    const std::uint64_t expected = store_digest(store());
    for (const std::string* text : {&one_per_line, &crlf, &lone_cr}) {
        for (bool fast : {true, false}) {
            ASSERT_EQ(read_one(*text, fast).status, read_status::frame);
            EXPECT_EQ(store_digest(store()), expected);
        }
    }
}

TEST(Reader, DataEndByteInsideTheFileHidesTheRest) {
    // Only one frame is read, so it is at_end that shows the second one is hidden: it is true
    // although bytes remain after the 0x1A.
    const read_result r = read_one(empty_frame("4") + "\x1A" + empty_frame("5"));
    ASSERT_EQ(r.status, read_status::frame);
    EXPECT_TRUE(r.at_end);
    EXPECT_EQ(store().frame_time, 4.0);
}

TEST(Reader, EmptyOrBlankDataHoldsNoFrame) {
    // Data without a token give no_frame and not an error, unlike a frame that starts and breaks
    // off. The last text is split into two literals because a hex escape takes as many hex digits
    // as follow, and "\x1A12" would be a single escape.
    for (const char* text : {"", " \n\t\r\n",
                             "\x1A"
                             "12 0 0"}) {
        const read_result r = read_one(text);
        EXPECT_EQ(r.status, read_status::no_frame);
        EXPECT_TRUE(r.at_end);
    }
}

// Bad input: the message names the place, the frame and the point.
struct error_case {
    const char* name;
    std::string text;
    std::string message;
};

class BadInput : public ::testing::TestWithParam<error_case> {};

// The three passes are the exact path, the fast path on one thread and the fast path on three.
// They must agree on the whole message, position included. All frames are read because one case
// has its error in the second.
TEST_P(BadInput, IsReportedWhereItIs) {
    for (int threads : {0, 1, 3}) {  // 0: the exact path alone
        // Zero stands for the exact path and is no thread count, so the pool gets at least 1. The
        // object needs a name: an unnamed one would be destroyed before the read below.
        const pool_threads scoped(std::max(threads, 1));
        const read_result r = read_one(GetParam().text, threads > 0, true);
        EXPECT_EQ(r.status, read_status::error);
        EXPECT_EQ(r.error, GetParam().message) << "threads " << threads;
    }
}

// Gives the time and 8 characters for each point, with no whitespace at the end, so the text is 1
// + 8 * points long. With 3 points that is 25, and a byte added after it stands in column 26.
std::string cut_frame(int points) {
    std::string text = "7";
    for (int p = 0; p < points; ++p) text += " 1 3 0.5";
    return text;
}

// Lines and columns count from 1. An unexpected character is reported where it stands, but a
// number that is out of range where it begins: 2147483648 at column 5. Tokens end early here too:
// "0x10" yields the value 0, and the 'x' is then refused as the count of the next point. Missing
// data are placed where the data stop, and only whole points count, so " 2 9" after two points
// still says point 2. The text with a zero byte is built with its length, as it would otherwise
// end at that byte.
INSTANTIATE_TEST_SUITE_P(
    Reader, BadInput,
    ::testing::Values(error_case{"letter_for_count", frame_with_point0("0 0 x"),
                                 "frames.txt:1:7: frame 1, point (0, 0, 2): expected an entry count, found 'x'"},
                      error_case{"inf_value", frame_with_point0("1 4 inf"),
                                 "frames.txt:1:7: frame 1, point (0, 0, 0): expected an entry value, found 'i'"},
                      error_case{"nan_value", frame_with_point0("1 4 -nan"),
                                 "frames.txt:1:8: frame 1, point (0, 0, 0): expected an entry value, found 'n'"},
                      error_case{"hex_value", frame_with_point0("1 4 0x10"),
                                 "frames.txt:1:8: frame 1, point (0, 0, 1): expected an entry count, found 'x'"},
                      error_case{"real_count", frame_with_point0("3.0 1 0.5"),
                                 "frames.txt:1:4: frame 1, point (0, 0, 0): expected an entry id, found '.'"},
                      error_case{"count_above_limit", frame_with_point0("0\n  15"),
                                 "frames.txt:2:3: frame 1, point (0, 0, 1): entry count 15 is above the limit of 14 (--max-entries 15 allows it)"},
                      error_case{"bad_time", "t 0 0", "frames.txt:1:1: frame 1: expected a frame time, found 't'"},
                      error_case{
                          "id_too_large", frame_with_point0("1 2147483648 0.5"),
                          "frames.txt:1:5: frame 1, point (0, 0, 0): the number 2147483648 does not fit in 32 bits"},
                      error_case{"exponent_letter_then_junk", frame_with_point0("1 4 1e+x"),
                                 "frames.txt:1:10: frame 1, point (0, 0, 1): expected an entry count, found 'x'"},
                      error_case{"control_bytes_after_time", frame_with_point0(std::string("\0\x11", 2) + "0", "0"),
                                 "frames.txt:1:3: frame 1, point (0, 0, 0): expected an entry count, found byte 0x00"},
                      error_case{"control_byte", frame_with_point0("1 4 \x07"),
                                 "frames.txt:1:7: frame 1, point (0, 0, 0): expected an entry value, found byte 0x07"},
                      error_case{"cut_short", cut_frame(5) + "\n",
                                 "frames.txt:2:1: frame 1 is incomplete: the data end after point 5 of 262144"},
                      error_case{"cut_inside_a_point", cut_frame(2) + " 2 9",
                                 "frames.txt:1:22: frame 1 is incomplete: the data end after point 2 of 262144"},
                      error_case{"data_end_byte_inside", cut_frame(3) + "\x1A 1 2 0.5",
                                 "frames.txt:1:26: frame 1 is incomplete: the data end after point 3 of 262144"},
                      error_case{"second_frame_cut", empty_frame("0") + "10 0 0 0",
                                 "frames.txt:2:9: frame 2 is incomplete: the data end after point 3 of 262144"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Reader, PositionsCountLinesAcrossBufferRefills) {
    // Enough lines that the error lies several buffer fills into the file.
    std::string text;
    for (int f = 0; f < 5; ++f) text += frame_text("0", {}, "\n");
    std::string second = "1";
    for (int p = 0; p < DEFAULT_POINTS; ++p) second += p == 200000 ? "\n?" : "\n0";
    for (bool fast : {true, false}) {
        static frame_stream stream;
        attach_bytes(stream, text + second, "big.txt", fast);
        for (int f = 0; f < 5; ++f) ASSERT_EQ(read_frame(stream, store()), read_status::frame);
        ASSERT_EQ(read_frame(stream, store()), read_status::error);
        EXPECT_EQ(stream.error_message(),
                  "big.txt:1510727:1: frame 6, point (48, 53, 0): expected an entry count, found '?'");
    }
}

// The end byte at every offset of the 64-byte steps that look for it and
// count line feeds, behind runs of whitespace that are sparse in line feeds
// or all line feeds (more than a byte lane can count at once): the message
// places it by the line feeds before it, counted here.
TEST(Reader, DataEndByteIsPlacedAtEveryOffset) {
    std::mt19937 rng(5);
    for (std::size_t run : {std::size_t{0}, std::size_t{5000}}) {
        // 140 offsets cover more than two steps of 64 bytes, so the end byte meets each place
        // within a step, including both sides of a boundary.
        for (int pad = 0; pad < 140; ++pad) {
            std::string text = "7\n0\n0\n0";
            text += std::string(run, '\n');
            for (int b = 0; b < pad; ++b) text += rng() % 3 == 0 ? '\n' : ' ';
            const std::size_t at = text.size();
            text += "\x1A 1 2 0.5";
            const std::size_t line_start = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
            const std::string expected =
                "frames.txt:" +
                std::to_string(1 + std::count(text.begin(), text.begin() + static_cast<long>(at), '\n')) + ":" +
                std::to_string(at - line_start + 1) + ": frame 1 is incomplete: the data end after point 3 of 262144";
            for (int threads : {1, 3}) {
                const pool_threads scoped(threads);
                const read_result r = read_one(text, true, true);
                ASSERT_EQ(r.status, read_status::error) << "pad " << pad << ", run " << run;
                EXPECT_EQ(r.error, expected) << "pad " << pad << ", run " << run << ", threads " << threads;
            }
        }
    }
}

// A line far longer than the buffer: its column counts from a line feed
// that left the buffer long before (or from the start of the file).
TEST(Reader, ColumnsCountAcrossBufferRefillsOnOneLongLine) {
    constexpr int FRAMES = 40;  // some 21 MB, more than the buffer holds
    const std::string one = empty_frame("0");
    std::string frames;
    // Swaps the final line feed of each frame for a space, so that the frames share one line.
    for (int f = 0; f < FRAMES; ++f) frames += one.substr(0, one.size() - 1) + " ";
    for (const std::string& head : {std::string(), std::string("\n\n")}) {
        const std::string text = head + frames + "1 2 ? ";
        // The '?' is the last byte but one. Its offset less the head is its offset in the line,
        // and 1 is added because columns start at 1.
        const std::size_t column = text.size() - 2 - head.size() + 1;
        const std::string expected = "big.txt:" + std::to_string(head.size() + 1) + ":" + std::to_string(column) +
                                     ": frame " + std::to_string(FRAMES + 1) +
                                     ", point (0, 0, 0): expected an entry id, found '?'";
        for (int threads : {1, 4}) {
            for (bool fast : {true, false}) {
                const pool_threads scoped(threads);
                static frame_stream stream;
                attach_bytes(stream, text, "big.txt", fast);
                for (int f = 0; f < FRAMES; ++f)
                    ASSERT_EQ(read_frame(stream, store()), read_status::frame) << stream.error_message();
                ASSERT_EQ(read_frame(stream, store()), read_status::error);
                EXPECT_EQ(stream.error_message(), expected) << "threads " << threads << (fast ? " fast" : " exact");
            }
        }
    }
}

TEST(Reader, ReadErrorIsReported) {
    static frame_stream stream;
    // Reading this file at offset 0 fails with an I/O error.
    stream.attach(::open("/proc/self/mem", O_RDONLY), "mem");
    EXPECT_EQ(read_frame(stream, store()), read_status::error);
    // Checks only the name and the fixed part of the message, as the text for the system error may
    // differ between systems.
    EXPECT_NE(stream.error_message().find("mem: read error: "), std::string::npos) << stream.error_message();
}

// A descriptor handed over part-way into a file reads on from where it
// stands, with one thread and with several.
TEST(Reader, HandedOverDescriptorReadsFromItsPosition) {
    // Here the points divisible by 3 hold one entry, with their own index as id. Point 3 must then
    // have id 3 and point 4 must be empty, which would show entries that landed on the wrong
    // point.
    const std::string frame = frame_text("4", [](int p, std::string& count, point_entries& e) {
        if (p % 3) return false;
        count = "1";
        e.entries = {{std::to_string(p), "0.25"}};
        return true;
    });
    const std::string prefix = "not frame text\n";
    for (int threads : {1, 4}) {
        const pool_threads scoped(threads);
        static frame_stream stream;
        const int fd = memory_fd(prefix + frame + frame);
        // Moves the descriptor past the prefix. A read that went back to offset 0 would meet the
        // 'n' of "not" where a frame time belongs and fail.
        ASSERT_EQ(lseek(fd, static_cast<off_t>(prefix.size()), SEEK_SET), static_cast<off_t>(prefix.size()));
        stream.attach(fd, "frames.txt");
        for (int f = 0; f < 2; ++f) {
            ASSERT_EQ(read_frame(stream, store()), read_status::frame) << stream.error_message();
            EXPECT_EQ(store().frame_time, 4.0);
            EXPECT_EQ(store().count(3), 1);
            EXPECT_EQ(store().id(3, 1), 3);
            EXPECT_EQ(store().count(4), 0);
        }
        EXPECT_TRUE(stream.at_end());
        // Bytes are counted from where the descriptor stood, so the prefix is not part of the sum,
        // while the final line feed is.
        EXPECT_EQ(stream.bytes_consumed(), 2 * frame.size());
    }
}

}  // namespace
