// Compressed frame files: the decompression on its own (bytes out against
// the bytes compressed), through frame_stream (stores against the plain
// file's), and through the program (console lines, exit status and
// snapshot files against the plain file's run).
#include "reading/decompress.h"
#include "reading/frame_reader.h"
#include "support/compress.h"
#include "support/frame_text.h"
#include "support/subprocess.h"

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <future>
#include <pthread.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace test_support;

namespace {

// ---------------------------------------------------------------- fixtures

using test_support::gzip;
using test_support::zstd;

// Frames with the given times, each with its own entries.
std::string frames(const std::vector<std::string>& times) {
    // Each frame's entries depend on its index f as well as on the position p, so two frames
    // differ even with equal times. The result is fixed by the arguments, so a test can call this
    // again and get the same bytes.
    std::string all;
    for (std::size_t f = 0; f < times.size(); ++f) {
        all += frame_text(times[f], [f](int p, std::string& count, point_entries& e) {
            const std::size_t key = static_cast<std::size_t>(p) * 7 + f * 3;
            // 7 and 11 share no factor, so in every 11 consecutive p exactly 3 pass. In frame 0, p
            // = 0 gives key 0 and passes, p = 1 gives 7 and does not, p = 8 gives 56, remainder 1,
            // and passes.
            if (key % 11 > 2) return false;
            count.clear();  // the number of entries given
            // For p = 8 in frame 0 this is "9" with "0.736": 8 % 97 + 1 is 9, and 56 * 31 = 1736
            // leaves 736.
            e.entries.push_back({std::to_string(p % 97 + 1), "0." + std::to_string((key * 31) % 1000)});
            if (p % 3 == 0) e.entries.push_back({"5", "1e-3"});
            return true;
        });
    }
    return all;
}

// Varied text of about n bytes that is not frame data.
std::string varied_text(std::size_t n) {
    std::string text;
    // The loop can overshoot n by at most 8: a number below 2^24 has up to 8 digits, and one
    // separator follows.
    text.reserve(n + 32);
    std::uint32_t x = 12345;
    while (text.size() < n) {
        // A fixed start and unsigned arithmetic, which wraps modulo 2^32, give the same text on
        // every run.
        x = x * 1103515245u + 12345u;
        text += std::to_string(x >> 8);
        // The bit tested is the lowest bit of the number just written, so odd numbers end a line
        // and even ones are followed by a space.
        text += (x & 0x100) ? '\n' : ' ';
    }
    return text;
}

// A keep beyond the end returns the string whole, so a row that wants damage needs keep below the
// size.
std::string cut(const std::string& s, std::size_t keep) { return s.substr(0, keep); }
// Any mask but 0 is sure to change the byte, whatever the compressor put there. The position must
// lie inside the string.
std::string with_byte(std::string s, std::size_t at, unsigned char xor_mask) {
    s[at] = static_cast<char>(static_cast<unsigned char>(s[at]) ^ xor_mask);
    return s;
}

// Reads until end of file, so on a pipe it returns only when the last write end is closed. A read
// error ends it just like end of file, so callers learn about failures elsewhere, for instance
// from finish().
std::string read_all(int fd) {
    std::string out;
    char buf[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
}

// The read end of a pipe that a thread fills with the bytes: the first
// bytes one at a time, so that looking at them has to wait for more. With
// keep_open the write end stays open after the bytes until release().
class fed_pipe {
public:
    // The thread works on this object's members through this, so the object must stay where it is.
    // The thread member rules out copies, and the declared destructor keeps the compiler from
    // adding a move.
    explicit fed_pipe(std::string bytes, bool keep_open = false) : bytes_(std::move(bytes)) {
        int ends[2];
        // Without O_CLOEXEC a program started meanwhile could inherit the write end and hold it
        // open, and the reader would never see the end of the data.
        if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        read_end = ends[0];
        write_end_ = ends[1];
        writer_ = std::thread([this, keep_open] {
            // A reader that stops early makes the writes fail with EPIPE;
            // the signal stays blocked in this thread.
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
            std::size_t done = 0;
            while (done < bytes_.size()) {
                // Bytes 0 to 4 go out singly, the rest in pieces of up to 100000. The first four
                // are each followed by a pause, so a reader that wants four bytes to recognise a
                // format is likely to meet short reads.
                const std::size_t n = done < 5 ? 1 : std::min<std::size_t>(bytes_.size() - done, 100000);
                const ssize_t put = ::write(write_end_, bytes_.data() + done, n);
                if (put <= 0) break;  // the reader has gone
                done += static_cast<std::size_t>(put);
                if (done < 5) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            if (!keep_open) close_write_end();
        });
    }
    // May block: the join returns only when the writer has got rid of its bytes or its write has
    // failed. The read end must be drained or closed by then.
    ~fed_pipe() { release(); }
    // Waits for the writer to have written all (or to have met a reader
    // that went away), then closes the write end.
    void release() {
        // Joining first means this thread and the writer never touch write_end_ at the same time.
        // After one call the thread is no longer joinable, so the destructor may call this again.
        if (writer_.joinable()) writer_.join();
        close_write_end();
    }

    int read_end = -1;  // taken over by the code under test

private:
    void close_write_end() {
        if (write_end_ >= 0) ::close(write_end_);
        // Marks the end as closed, so a second call cannot close an unrelated descriptor that has
        // since been given the same number.
        write_end_ = -1;
    }
    std::string bytes_;
    int write_end_ = -1;
    std::thread writer_;
};

// Runs body on a thread of its own and fails (ending the test program, as
// the hung thread could not be joined) when it does not end in time.
void within_seconds(int seconds, const std::function<void()>& body) {
    // A fatal assertion inside body returns from body only; the calling test carries on after this
    // function.
    auto done = std::async(std::launch::async, body);
    if (done.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
        ADD_FAILURE() << "still running after " << seconds << " s";
        std::fprintf(stderr, "a decompression did not end\n");
        // Returning is no way out: the destructor of a future from std::async waits for its
        // thread, so the test would hang here. _Exit runs no destructors and need not flush
        // buffers, so the message goes to stderr, which is unbuffered.
        std::_Exit(1);
    }
    // Rethrows in the test's own thread whatever body threw.
    done.get();
}

enum class source_kind { regular, pipe };
const source_kind BOTH_SOURCES[] = {source_kind::regular, source_kind::pipe};
const char* source_label(source_kind k) { return k == source_kind::regular ? "regular file" : "pipe"; }

// Decompresses the bytes given as a regular file or a pipe; the bytes that
// came out, the kind recognised, and the outcome.
struct decompressed {
    compression kind = compression::none;
    std::string bytes;
    bool ok = false;
    std::string error;
};

// Meant for input that must be recognised as compressed. Failures to open are thrown, since the
// ASSERT macros work only in functions returning void; damaged data are no failure here but are
// reported in ok and error.
decompressed decompress_all(const std::string& compressed, source_kind source, const std::string& name) {
    decompressed d;
    // Declared before the input_source and so destroyed after it: the decompressor is gone by the
    // time the feeder's destructor waits for its writer.
    std::unique_ptr<fed_pipe> feeder;
    int fd;
    if (source == source_kind::regular) {
        fd = memory_fd(compressed);
    } else {
        feeder = std::make_unique<fed_pipe>(compressed);
        fd = feeder->read_end;
    }
    input_source in;
    std::string error;
    if (!open_decompressed(fd, name, in, error)) throw std::runtime_error(error);
    if (!in.decompressor) throw std::runtime_error("not recognised as compressed");
    d.kind = in.decompressor->kind();
    // Everything is read before finish() is asked for the outcome. Output larger than the pipe
    // would otherwise leave the decompressing thread waiting to write.
    d.bytes = read_all(in.fd);
    d.ok = in.decompressor->finish(d.error);
    ::close(in.fd);
    return d;
}

// ------------------------------------------------------- the decompression

TEST(Decompression, GivesBackTheBytesCompressed) {
    // The first text has 3145728 bytes, far more than a pipe usually holds, so output must pass
    // through in many turns of writing and reading.
    const std::string a = varied_text(3 << 20), b = frames({"0", "60"}), c = varied_text(1000);
    struct row {
        const char* what;
        std::string compressed;
        compression kind;
        std::string original;
    };
    // Both formats allow streams to be joined, and the result is the contents joined. The empty
    // stream in the middle of a row checks that a part without output is not taken for the end of
    // the data.
    const std::vector<row> rows = {
        {"gzip", gzip(a), compression::gzip, a},
        {"gzip at its best", gzip(b, 9), compression::gzip, b},
        {"gzip members one after another", gzip(a) + gzip(b) + gzip("") + gzip(c), compression::gzip, a + b + c},
        {"gzip of nothing", gzip(""), compression::gzip, ""},
        {"zstd", zstd(a), compression::zstd, a},
        {"zstd without checksum", zstd(b, 3, false), compression::zstd, b},
        {"zstd frames one after another", zstd(a) + zstd("") + zstd(b, 5) + zstd(c), compression::zstd, a + b + c},
        {"zstd of nothing", zstd(""), compression::zstd, ""},
    };
    for (const row& r : rows) {
        for (source_kind source : BOTH_SOURCES) {
            SCOPED_TRACE(std::string(r.what) + " from a " + source_label(source));
            const decompressed d = decompress_all(r.compressed, source, "frames.txt.x");
            EXPECT_EQ(d.kind, r.kind);
            EXPECT_TRUE(d.ok) << d.error;
            // The sizes are compared apart from the bytes, and the bytes as a plain bool, so a
            // mismatch reports two numbers rather than megabytes of text.
            EXPECT_EQ(d.bytes.size(), r.original.size());
            EXPECT_TRUE(d.bytes == r.original);
        }
    }
}

TEST(Decompression, PlainInputComesBackWhole) {
    // These come close to the opening bytes of gzip (1f 8b) and zstd (28 b5 2f fd): some stop
    // short of them, others differ in the last one. An input that ends before the decision is
    // possible counts as plain.
    const std::vector<std::string> inputs = {"0 1 2 0.5\n",
                                             std::string("\x1f", 1),
                                             std::string("\x1f\x8c rest", 7),
                                             std::string("\x28\xb5\x2f", 3),
                                             std::string("\x28\xb5\x2f\xfe and more", 13),
                                             "",
                                             varied_text(200000)};
    for (const std::string& bytes : inputs) {
        SCOPED_TRACE("input of " + std::to_string(bytes.size()) + " bytes");
        {
            // A regular file is looked at where it stands, without moving.
            const int fd = memory_fd("xyz" + bytes);
            // The data begin at offset 3, so a look from offset 0 would see "xyz", and a look that
            // moved the offset would make the read below come up short.
            ASSERT_EQ(lseek(fd, 3, SEEK_SET), 3);
            input_source in;
            std::string error;
            ASSERT_TRUE(open_decompressed(fd, "f", in, error));
            EXPECT_EQ(in.fd, fd);
            EXPECT_FALSE(in.decompressor);
            EXPECT_EQ(in.taken, "");
            EXPECT_EQ(read_all(fd), bytes);
            ::close(fd);
        }
        {
            // From a pipe the bytes looked at are handed over.
            fed_pipe feeder(bytes);
            input_source in;
            std::string error;
            ASSERT_TRUE(open_decompressed(feeder.read_end, "f", in, error));
            EXPECT_EQ(in.fd, feeder.read_end);
            EXPECT_FALSE(in.decompressor);
            // Four bytes, the length of the zstd mark, are the most that need looking at. They
            // cannot be put back into a pipe, so a caller must use taken before reading on from
            // fd.
            EXPECT_LE(in.taken.size(), 4u);
            EXPECT_EQ(in.taken + read_all(in.fd), bytes);
            ::close(in.fd);
        }
    }
}

TEST(Decompression, DamagedDataGiveOneMessageNamingTheFile) {
    const std::string text = frames({"0", "30"});
    const std::string gz = gzip(text), zs = zstd(text);
    const std::string truncated_gzip = "'frames.txt.gz': truncated gzip data";
    const std::string corrupt_gzip = "'frames.txt.gz': corrupt gzip data";
    // The name ends in .gz for zstd data too: the format in the message has to come from the
    // content, not from the name.
    const std::string truncated_zstd = "'frames.txt.gz': truncated zstd data";
    const std::string corrupt_zstd = "'frames.txt.gz': corrupt zstd data";
    struct row {
        const char* what;
        std::string compressed;
        std::string message;
        std::string original{};  // what the damaged data began as (empty: text)
    };
    // Positions used below: byte 2 of gzip is the method, and its last 8 bytes are the checksum
    // and then the length, so size - 8 hits the first and size - 1 the second. In zstd, byte 4
    // follows the mark and holds header flags, and the last 4 bytes are the checksum.
    std::vector<row> rows = {
        {"gzip magic alone", "\x1f\x8b", truncated_gzip},
        {"gzip header alone", cut(gz, 10), truncated_gzip},
        {"gzip cut in half", cut(gz, gz.size() / 2), truncated_gzip},
        {"gzip without its last byte", cut(gz, gz.size() - 1), truncated_gzip},
        {"gzip member, then part of one", gz + cut(gz, 100), truncated_gzip, text + text},
        {"gzip of an unknown method", with_byte(gz, 2, 0x0f), corrupt_gzip},
        {"gzip with a wrong checksum", with_byte(gz, gz.size() - 8, 0x01), corrupt_gzip},
        {"gzip with a wrong length", with_byte(gz, gz.size() - 1, 0x01), corrupt_gzip},
        {"gzip member, then other bytes", gz + "0 1 2 0.5\n", corrupt_gzip},
        {"gzip member, then a zstd frame", gz + zs, corrupt_gzip},
        {"zstd magic alone", "\x28\xb5\x2f\xfd", truncated_zstd},
        {"zstd cut in half", cut(zs, zs.size() / 2), truncated_zstd},
        {"zstd without its last byte", cut(zs, zs.size() - 1), truncated_zstd},
        {"zstd with a reserved header bit", with_byte(zs, 4, 0x08), corrupt_zstd},
        {"zstd with a wrong checksum", with_byte(zs, zs.size() - 1, 0x01), corrupt_zstd},
        {"zstd frame, then other bytes", zs + "0 1 2 0.5\n", corrupt_zstd},
    };
    for (row& r : rows) {
        // Only the row of a whole member and a part of another can give more than one copy of
        // text; the rest are measured against text.
        if (r.original.empty()) r.original = text;
        for (source_kind source : BOTH_SOURCES) {
            SCOPED_TRACE(std::string(r.what) + " from a " + source_label(source));
            const decompressed d = decompress_all(r.compressed, source, "frames.txt.gz");
            EXPECT_FALSE(d.ok);
            EXPECT_EQ(d.error, r.message);
            // What came out before the damage is the data's beginning.
            EXPECT_LE(d.bytes.size(), r.original.size());
            // Comparing just as many characters as came out makes this a test for a prefix, which
            // empty output passes as well.
            EXPECT_TRUE(r.original.compare(0, d.bytes.size(), d.bytes) == 0);
        }
    }
}

TEST(Decompression, ReaderThatStopsEndsTheThread) {
    // SIGPIPE as a program has it: a write of the thread that raised it
    // would end this test.
    struct sigaction pipe_action;
    // With a null new action this only asks for the present one.
    sigaction(SIGPIPE, nullptr, &pipe_action);
    // If the signal were ignored, a write to the closed pipe would merely fail, and the test would
    // pass without showing that the thread guards itself.
    ASSERT_EQ(pipe_action.sa_handler, SIG_DFL);
    // Far more than the pipe holds, so the thread is waiting to write.
    const std::string big(64 << 20, '7');
    const std::string zs = zstd(big), gz = gzip(big);
    struct row {
        const char* what;
        const std::string* compressed;
        bool close_read_end;
    };
    const row rows[] = {{"zstd, read end closed", &zs, true},
                        {"zstd, read end left open", &zs, false},
                        {"gzip, read end closed", &gz, true},
                        {"gzip, read end left open", &gz, false}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        within_seconds(20, [&] {
            input_source in;
            std::string error;
            ASSERT_TRUE(open_decompressed(memory_fd(*r.compressed), "f", in, error)) << error;
            char some[4096];
            // A single read of a pipe returns what is there, so this counts on at least 4096 bytes
            // being in it by then.
            ASSERT_EQ(::read(in.fd, some, sizeof some), static_cast<ssize_t>(sizeof some));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the pipe fills up
            if (r.close_read_end) ::close(in.fd);
            // With the read end closed, the thread's write fails and frees it. With the read end
            // open no such failure comes, so the reset itself has to end the wait. In both cases
            // fd stays the caller's to close.
            in.decompressor.reset();
            if (!r.close_read_end) ::close(in.fd);
        });
    }
}

TEST(Decompression, StopsWhileInputKeepsItWaiting) {
    // The compressed input is a pipe whose writer stays, silent, after
    // half a stream: the thread waits for input when the reader goes.
    const std::string text = frames({"0"});
    const std::string gz = gzip(text);
    for (bool close_read_end : {true, false}) {
        SCOPED_TRACE(close_read_end ? "read end closed" : "read end left open");
        // Lives outside the timed body, so the write end is still open while the decompressor is
        // taken down.
        fed_pipe feeder(cut(gz, gz.size() / 2), true);
        within_seconds(20, [&] {
            input_source in;
            std::string error;
            ASSERT_TRUE(open_decompressed(feeder.read_end, "f", in, error)) << error;
            char some[100];
            // Output has begun, so the thread is at work on the half stream before it is told to
            // stop.
            ASSERT_GT(::read(in.fd, some, sizeof some), 0);
            if (close_read_end) ::close(in.fd);
            in.decompressor.reset();
            if (!close_read_end) ::close(in.fd);
        });
        // Only now may the write end close. Earlier, the end of input would have freed the thread
        // and hidden a wait that does not stop.
        feeder.release();
    }
}

// ----------------------------------------------------------- frame_stream

class scratch_test : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
    std::string put(const std::string& name, const std::string& bytes) const {
        write_file(path(name), bytes);
        return path(name);
    }
    // GoogleTest builds a new fixture for each test, so files of the same name in two tests do not
    // meet.
    scratch_directory dir_;
};

// Every frame's store digest, or the error that ended the reading.
struct read_outcome {
    std::vector<std::uint64_t> digests;
    bool ended_well = false;
    std::string error;
    std::int64_t size = 0;
};

// Digests gathered before an error are kept, so a test can check both how far the reading came and
// why it stopped. ended_well turns true only past the loop.
read_outcome read_stream(const std::string& path) {
    read_outcome o;
    frame_stream stream;
    // One store serves all frames, so its digest is taken straight after each successful read.
    frame_store store(DEFAULT_GRID);
    if (!stream.open(path, o.error)) return o;
    o.size = stream.file_size();
    for (;;) {
        const read_status status = read_frame(stream, store);
        if (status == read_status::error) {
            o.error = stream.error_message();
            return o;
        }
        if (status == read_status::no_frame) break;
        o.digests.push_back(store_digest(store));
        if (stream.at_end()) break;
    }
    o.ended_well = true;
    return o;
}

using CompressedStream = scratch_test;

TEST_F(CompressedStream, ReadsTheFramesOfThePlainFile) {
    const std::string text = frames({"0", "30", "60"});
    // Frames are appended one by one and the first depends only on its time and index 0, so this
    // is the offset in text where the second frame starts.
    const std::size_t first_frame = frames({"0"}).size();
    const read_outcome plain = read_stream(put("frames.txt", text));
    ASSERT_TRUE(plain.ended_well) << plain.error;
    ASSERT_EQ(plain.digests.size(), 3u);
    EXPECT_EQ(plain.size, static_cast<std::int64_t>(text.size()));
    struct row {
        const char* what;
        std::string bytes;
    };
    const row rows[] = {
        {"gzip", gzip(text)},
        {"zstd", zstd(text)},
        {"gzip members split inside a frame", gzip(text.substr(0, 12345)) + gzip(text.substr(12345))},
        {"zstd frames split between frames", zstd(text.substr(0, first_frame)) + zstd(text.substr(first_frame))},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const read_outcome from_file = read_stream(put("frames.txt.z", r.bytes));
        EXPECT_TRUE(from_file.ended_well) << from_file.error;
        EXPECT_EQ(from_file.digests, plain.digests);
        EXPECT_EQ(from_file.size, -1);  // the size of the data is not known
        // The same bytes through a pipe opened by name.
        fed_pipe feeder(r.bytes);
        // Opening the /proc name gives a further descriptor on the same pipe, so the feeder's own
        // read end remains this test's to close. It is closed before the feeder goes, or a writer
        // with bytes left over could block for good.
        const read_outcome from_pipe = read_stream("/proc/self/fd/" + std::to_string(feeder.read_end));
        ::close(feeder.read_end);
        EXPECT_TRUE(from_pipe.ended_well) << from_pipe.error;
        EXPECT_EQ(from_pipe.digests, plain.digests);
    }
}

TEST_F(CompressedStream, TruncatedDataAreNamedAsSuchNotAsAnIncompleteFrame) {
    const std::string text = frames({"0", "30"});
    const std::string gz = gzip(text), zs = zstd(text);
    struct row {
        std::string bytes;
        std::string message;
    };
    const row rows[] = {
        {cut(gz, gz.size() * 3 / 4), "truncated gzip data"},
        {cut(gz, gz.size() - 4), "truncated gzip data"},  // all the data, not the stream's end
        {cut(zs, zs.size() * 3 / 4), "truncated zstd data"},
        {with_byte(zs, zs.size() - 2, 0x40), "corrupt zstd data"},
    };
    for (const row& r : rows) {
        const std::string file = put("frames.txt.gz", r.bytes);
        SCOPED_TRACE(r.message);
        const read_outcome o = read_stream(file);
        EXPECT_FALSE(o.ended_well);
        // Where the cut also leaves a frame unfinished, two complaints would be possible; the one
        // about the compressed data must win, and it names the file as it was given to open().
        EXPECT_EQ(o.error, "'" + file + "': " + r.message);
    }
}

TEST_F(CompressedStream, AnErrorInTheFramesEndsTheDecompression) {
    // A bad token in frame 2, then far more data than the pipe holds.
    std::string text = frames({"0"}) + "30 1 2 x\n";
    // Times 40 to 63, all later than the bad frame's 30.
    for (int i = 0; i < 24; ++i) text += empty_frame(std::to_string(40 + i));
    const read_outcome plain = read_stream(put("frames.txt", text));
    ASSERT_FALSE(plain.ended_well);
    ASSERT_EQ(plain.digests.size(), 1u);
    for (const std::string& bytes : {gzip(text), zstd(text)}) {
        within_seconds(20, [&] {
            // The compressed bytes take the plain file's name, so a message that names the file
            // can still be compared whole.
            const read_outcome o = read_stream(put("frames.txt", bytes));
            EXPECT_EQ(o.digests, plain.digests);
            EXPECT_EQ(o.error, plain.error);
        });
    }
}

// ---------------------------------------------------------- the program

const std::string PROGRAM = GRAINVIEW_BIN;
// The order counts: run_on() collects contents in this order, and tests use the index, 2 being
// grain_100.dat. No frame in these tests is later than 100, so the last two names are beyond their
// data.
const char* const SNAPSHOTS[] = {"grain_0.dat", "grain_60.dat", "grain_100.dat", "grain_200.dat", "grain_300.dat"};

// A run of the program and the snapshot files it left (empty: none).
struct program_outcome {
    run_result result;
    // Same order and length as SNAPSHOTS. A file that exists but is empty looks the same as a
    // missing one.
    std::vector<std::string> snapshots;
};

enum class input_mode { argument, stdin_file, stdin_pipe };

program_outcome run_on(const std::string& bytes, input_mode mode, const std::string& name = "frames.txt") {
    // Each run gets a directory of its own, so the snapshots found afterwards can only come from
    // that run. They are read into memory before the directory object goes.
    scratch_directory dir;
    const std::string file = dir.path() + "/" + name;
    write_file(file, bytes);
    run_request request;
    request.cwd = dir.path();
    program_outcome o;
    if (mode == input_mode::argument) {
        request.args = {"--headless", name};
        o.result = run_program(PROGRAM, request);
    } else if (mode == input_mode::stdin_file) {
        // The shell receives the program as $0 and the file as $1, so neither needs quoting within
        // the script. exec puts the program in the shell's place, so the status is the program's
        // own.
        request.args = {"-c", "exec \"$0\" --headless /dev/stdin < \"$1\"", PROGRAM, name};
        o.result = run_program("/bin/sh", request);
    } else {
        request.args = {"--headless", "/dev/stdin"};
        request.stdin_text = bytes;
        o.result = run_program(PROGRAM, request);
    }
    for (const char* snapshot : SNAPSHOTS) {
        const std::string p = dir.path() + "/" + snapshot;
        o.snapshots.push_back(file_exists(p) ? read_file(p) : std::string());
    }
    return o;
}

const input_mode ALL_MODES[] = {input_mode::argument, input_mode::stdin_file, input_mode::stdin_pipe};
const char* mode_label(input_mode m) {
    return m == input_mode::argument     ? "file argument"
           : m == input_mode::stdin_file ? "/dev/stdin from a file"
                                         : "/dev/stdin from a pipe";
}

TEST(CompressedProgram, RunsAsOnThePlainFile) {
    const std::string text = frames({"0", "30", "60", "100"});
    const program_outcome plain = run_on(text, input_mode::argument);
    ASSERT_EQ(plain.result.status, 0) << plain.result.err;
    ASSERT_EQ(plain.result.out, "time 0.000000\ntime 60.000000\ntime 100.000000\n");
    // Without this the comparisons below could succeed on files that are missing from both runs.
    ASSERT_FALSE(plain.snapshots[2].empty());
    struct row {
        const char* what;
        std::string bytes;
    };
    // The split points need a long text: substr throws when its start lies past the end, so text
    // must have at least 3000777 characters (777 + 3000000).
    const row rows[] = {
        {"gzip", gzip(text, 6)},
        {"zstd", zstd(text, 3)},
        {"gzip members", gzip(text.substr(0, 1000001)) + gzip(text.substr(1000001))},
        {"zstd frames", zstd(text.substr(0, 777)) + zstd(text.substr(777, 3000000)) + zstd(text.substr(3000777))},
    };
    for (const row& r : rows) {
        for (input_mode mode : ALL_MODES) {
            SCOPED_TRACE(std::string(r.what) + ", " + mode_label(mode));
            const program_outcome o = run_on(r.bytes, mode, "frames.txt.z");
            EXPECT_EQ(o.result.status, 0);
            EXPECT_EQ(o.result.out, plain.result.out);
            EXPECT_EQ(o.result.err, plain.result.err);
            // Files absent from the plain run must be absent here too, as both then compare as
            // empty strings.
            for (std::size_t i = 0; i < o.snapshots.size(); ++i)
                EXPECT_TRUE(o.snapshots[i] == plain.snapshots[i]) << SNAPSHOTS[i];
        }
    }
}

TEST(CompressedProgram, DamagedDataEndTheRunWithOneLine) {
    // The second call counts its frames from 0 again, so the joined text is not what one call with
    // all four times would give. The plain run below therefore uses this very text.
    const std::string first = frames({"0", "30"}), second = frames({"60", "100"});
    const std::string text = first + second;
    const program_outcome plain = run_on(text, input_mode::argument);
    ASSERT_EQ(plain.result.status, 0) << plain.result.err;
    const std::string gz = gzip(text), zs = zstd(text);
    struct row {
        const char* what;
        std::string bytes;
        std::string message;
        // A lower bound: 1 where a whole stream with times 0 and 30 precedes the damage, so
        // grain_0.dat must be there; 0 where the only stream is itself damaged.
        std::size_t whole_snapshots;  // snapshot files surely written
    };
    const row rows[] = {
        {"gzip cut", cut(gz, gz.size() * 2 / 3), "truncated gzip data", 0},
        {"zstd cut", cut(zs, zs.size() * 2 / 3), "truncated zstd data", 0},
        {"gzip member, then a cut one", gzip(first) + cut(gzip(second), 5000), "truncated gzip data", 1},
        {"gzip with a wrong checksum", with_byte(gz, gz.size() - 6, 0x10), "corrupt gzip data", 0},
        {"zstd frame, then a damaged one", zstd(first) + with_byte(zstd(second), 4, 0x08), "corrupt zstd data", 1},
    };
    for (const row& r : rows) {
        for (input_mode mode : ALL_MODES) {
            SCOPED_TRACE(std::string(r.what) + ", " + mode_label(mode));
            const program_outcome o = run_on(r.bytes, mode, "frames.txt.gz");
            const std::string shown = mode == input_mode::argument ? "frames.txt.gz" : "/dev/stdin";
            EXPECT_EQ(o.result.status, 1);
            // The whole of stderr is compared, so any further line fails the test too.
            EXPECT_EQ(o.result.err, "grainview: '" + shown + "': " + r.message + "\n");
            // What was written is what the plain run wrote, block for block.
            EXPECT_EQ(plain.result.out.compare(0, o.result.out.size(), o.result.out), 0) << o.result.out;
            std::size_t written = 0;
            for (std::size_t i = 0; i < o.snapshots.size(); ++i) {
                if (o.snapshots[i].empty()) continue;
                ++written;
                EXPECT_TRUE(o.snapshots[i] == plain.snapshots[i]) << SNAPSHOTS[i];
            }
            EXPECT_GE(written, r.whole_snapshots);
            // The full data give three snapshots. Even with a wrong checksum, where the damage
            // shows only after all the frames have come out, at least one must be left unwritten.
            EXPECT_LT(written, 3u);
        }
    }
}

TEST(CompressedProgram, AnErrorInTheFramesEndsTheRunAtOnce) {
    std::string text = frames({"0"}) + "30 1 2 x\n";
    for (int i = 0; i < 24; ++i) text += empty_frame(std::to_string(40 + i));
    const program_outcome plain = run_on(text, input_mode::argument, "f");
    ASSERT_EQ(plain.result.status, 1);
    for (const std::string& bytes : {gzip(text), zstd(text)}) {
        for (input_mode mode : {input_mode::argument, input_mode::stdin_pipe}) {
            SCOPED_TRACE(mode_label(mode));
            within_seconds(60, [&] {
                const program_outcome o = run_on(bytes, mode, "f");
                EXPECT_EQ(o.result.status, 1);
                // Through the pipe the input is called /dev/stdin instead of f, so a message
                // naming it would differ from the plain run's.
                if (mode == input_mode::argument) {
                    EXPECT_EQ(o.result.err, plain.result.err);
                }
                EXPECT_EQ(o.snapshots, plain.snapshots);
            });
        }
    }
}

TEST(CompressedProgram, EndsWhileAPipeKeepsItWaiting) {
    // The writer sends a frame with an error, then stays without closing
    // the pipe: the run must end on the error all the same.
    const std::string gz = gzip(frames({"0"}) + "30 1 2 x\n" + frames({"60", "100"}));
    scratch_directory dir;
    int feed[2];
    ASSERT_EQ(pipe(feed), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child must not come back from this call, or it would go on running the test as a second
    // process.
    if (child == 0) exec_headless_reading(PROGRAM, feed, dir.path());
    ::close(feed[0]);
    // The run may end before it has taken all that is written.
    std::signal(SIGPIPE, SIG_IGN);
    // Half the stream is sent. The bad token follows the first of three frames, about a third of
    // the way into the text, so the half should reach past it.
    for (std::size_t done = 0; done < gz.size() / 2;) {
        const ssize_t put = ::write(feed[1], gz.data() + done, gz.size() / 2 - done);
        // This process has closed its read end, so once the run is over the write fails instead of
        // blocking.
        if (put <= 0) break;
        done += static_cast<std::size_t>(put);
    }
    int status = 0;
    pid_t waited = 0;
    // Up to 2000 waits of 10 ms, about 20 s. waitpid gives 0 while the child still runs. The write
    // end stays open throughout, since closing it would end the input and let a waiting run finish
    // for the wrong reason.
    for (int i = 0; i < 2000 && waited == 0; ++i) {
        waited = waitpid(child, &status, WNOHANG);
        if (waited == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(feed[1]);
    if (waited == 0) {
        // Killed and then waited for, so neither a running process nor a zombie outlasts the test.
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the run did not end while its input stayed open";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // Frame 0 is complete before the bad token, so its snapshot must have been written although
    // the run failed.
    EXPECT_TRUE(file_exists(dir.path() + "/grain_0.dat"));
}

}  // namespace
