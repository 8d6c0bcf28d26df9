// The fast path against the exact path on generated and mutated frame text,
// and both against the C library's formatted input on well-formed text.
#include "reading/frame_reader.h"
#include "core/frame_store.h"
#include "support/frame_text.h"
#include "support/pool_threads.h"
#include "support/store_fill.h"
#include "core/worker_pool.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <unistd.h>

using namespace test_support;

namespace {

// The store every read of these tests fills.
frame_store& store() {
    static frame_store the_store;
    return the_store;
}

class text_maker {
public:
    explicit text_maker(std::uint32_t seed, bool well_formed) : rng_(seed), well_formed_(well_formed) {}

    std::string frames(int count) {
        std::string text;
        for (int f = 0; f < count; ++f) frame(text, f);
        return text;
    }

private:
    std::uint32_t below(std::uint32_t n) { return rng_() % n; }

    void separator(std::string& text, bool may_join) {
        static const char* const seps[] = {" ", " ", " ", "\n", "\t", "\r\n", "  \n ", "\r", "\v", "\f", "\n\n"};
        if (may_join && below(8) == 0) return;  // "3-1.5": the sign ends the id
        text += seps[below(sizeof seps / sizeof seps[0])];
    }

    void integer(std::string& text, long value) {
        switch (below(8)) {
            case 0:
                if (value >= 0) text += '+';
                text += std::to_string(value);
                break;
            case 1:
                text += value < 0 ? "-0" : "00";
                text += std::to_string(value < 0 ? -value : value);
                break;
            default: text += std::to_string(value);
        }
    }

    void real(std::string& text, bool signed_first) {
        const double v = std::ldexp(static_cast<double>(rng_()), -static_cast<int>(below(40))) *
                         (signed_first || below(4) == 0 ? -1 : 1);
        char buf[64];
        switch (below(9)) {
            case 0: text += std::to_string(v); break;
            case 1: std::snprintf(buf, sizeof buf, "%.3E", v), text += buf; break;
            case 2: std::snprintf(buf, sizeof buf, "%.25e", v), text += buf; break;
            case 3: text += signed_first ? "-.5" : ".5"; break;
            case 4: text += signed_first ? "-5." : "5."; break;
            case 5: text += signed_first ? "-1e-3" : "+1e-3"; break;
            case 6:
                if (!well_formed_) {
                    text += signed_first ? "-2e" : "2E+";
                    break;
                }
                [[fallthrough]];
            default: {
                auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
                text.append(buf, end);
            }
        }
    }

    void frame(std::string& text, int index) {
        text += std::to_string(index * 10);
        for (int p = 0; p < DEFAULT_POINTS; ++p) {
            separator(text, false);
            const int count = below(10) < 6 ? 0 : static_cast<int>(below(4)) - (below(20) == 0 ? 3 : 0);
            integer(text, count);
            for (int l = 0; l < count; ++l) {
                separator(text, false);
                integer(text, static_cast<long>(below(200000)) - 1000);
                const bool join = below(8) == 0;
                if (!join) separator(text, false);
                real(text, join);
            }
        }
        text += "\n";
    }

    std::mt19937 rng_;
    bool well_formed_;
};

void corrupt(std::string& text, std::mt19937& rng) {
    static const char bytes[] = {'x', '.', '+', '-', 'e', 'E', '\x1A', '\0', '7', ' ', 'i', 'n'};
    const std::size_t at = rng() % text.size();
    switch (rng() % 3) {
        case 0: text[at] = bytes[rng() % sizeof bytes]; break;
        case 1: text.resize(at); break;
        default: text.insert(at, 1, bytes[rng() % sizeof bytes]);
    }
}

struct outcome {
    std::vector<read_status> statuses;
    std::vector<std::uint64_t> digests;
    bool at_end = false;
    std::string error;
    std::uint64_t points_in_parallel = 0;  // not compared

    bool operator==(const outcome& other) const {
        return statuses == other.statuses && digests == other.digests && at_end == other.at_end && error == other.error;
    }
};

// Frames of plain points, one a line, with up to two entries each: ids
// below id_limit, values 0.d... with decimals below decimal_limit.
std::string plain_frames(std::mt19937& rng, int frames, int time_step, std::uint32_t id_limit,
                         std::uint32_t decimal_limit) {
    std::string text;
    for (int f = 0; f < frames; ++f) {
        text += std::to_string(f * time_step) + "\n";
        for (int p = 0; p < DEFAULT_POINTS; ++p) {
            const int count = static_cast<int>(rng() % 3);
            text += std::to_string(count);
            for (int e = 0; e < count; ++e) {
                text += ' ';
                text += std::to_string(rng() % id_limit);
                text += " 0.";
                text += std::to_string(rng() % decimal_limit);
            }
            text += "\n";
        }
    }
    return text;
}

// Reads every frame with the exact path alone, or with the fast path on the
// given number of threads.
// Reads every frame of an open stream.
outcome read_frames(frame_stream& stream) {
    outcome o;
    for (int guard = 0; guard < 8; ++guard) {
        const read_status s = read_frame(stream, store());
        o.statuses.push_back(s);
        if (s != read_status::frame) break;
        o.digests.push_back(store_digest(store()));
        if (stream.at_end()) break;
    }
    o.at_end = stream.at_end();
    o.error = stream.error_message();
    o.points_in_parallel = stream.points_read_in_parallel();
    return o;
}

outcome read_all(const std::string& text, bool fast, int threads = 1) {
    const pool_threads scoped(threads);
    static frame_stream stream;
    attach_bytes(stream, text, "mutated.txt", fast);
    return read_frames(stream);
}

// n random decimal digits.
std::string random_digits(std::mt19937& rng, int n) {
    std::string text;
    for (int d = 0; d < n; ++d) text += static_cast<char>('0' + rng() % 10);
    return text;
}

// Text whose last frame holds a bad token: every frame before it, and the
// message, must come out of the fast paths as out of the exact path.
void expect_frames_and_refusal_alike(const std::string& text, int frames) {
    const outcome exact = read_all(text, false);
    ASSERT_EQ(exact.digests.size(), static_cast<std::size_t>(frames - 1)) << exact.error;
    ASSERT_FALSE(exact.error.empty());
    for (int threads : {1, 2, 7}) EXPECT_EQ(read_all(text, true, threads), exact) << "threads " << threads;
}

// A frame of `usual` lines but one, `odd`, at its start, middle or end:
// read as the exact path reads it, on one thread and on four.
void expect_one_odd_point_read_alike(const std::string& usual, const std::string& odd) {
    for (int at : {0, DEFAULT_POINTS / 2, DEFAULT_POINTS - 1}) {
        std::string text = "0\n";
        for (int p = 0; p < DEFAULT_POINTS; ++p) text += p == at ? odd : usual;
        const outcome exact = read_all(text, false);
        for (int threads : {1, 4})
            EXPECT_EQ(read_all(text, true, threads), exact) << odd << " at point " << at << ", threads " << threads;
    }
}

TEST(ReaderDifferential, FastPathMatchesExactPathOnMutatedText) {
    std::mt19937 rng(2024);
    for (int round = 0; round < 24; ++round) {
        std::string text = text_maker(static_cast<std::uint32_t>(round), false).frames(2);
        if (round % 4 != 0) {
            const int hits = 1 + static_cast<int>(rng() % 3);
            for (int h = 0; h < hits; ++h) corrupt(text, rng);
        }
        const outcome exact = read_all(text, false);
        for (int threads : {1, 4}) {
            const outcome fast = read_all(text, true, threads);
            EXPECT_EQ(fast.statuses, exact.statuses) << "round " << round << ", threads " << threads;
            EXPECT_EQ(fast.digests, exact.digests) << "round " << round << ", threads " << threads;
            EXPECT_EQ(fast.at_end, exact.at_end) << "round " << round << ", threads " << threads;
            EXPECT_EQ(fast.error, exact.error) << "round " << round << ", threads " << threads;
        }
    }
}

// The C library's formatted input with the frame file's three patterns.
std::vector<std::uint64_t> read_with_stdio(const std::string& text, int frames) {
    std::FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    std::vector<std::uint64_t> digests;
    for (int n = 0; n < frames; ++n) {
        if (std::fscanf(f, "%lf", &store().frame_time) != 1) break;
        for (int p = 0; p < DEFAULT_POINTS; ++p) {
            int count = 0;
            if (std::fscanf(f, "%d   ", &count) != 1) break;
            std::vector<entry> entries;
            for (int l = 1; l <= count; ++l) {
                int id = 0;
                double value = 0.0;
                std::fscanf(f, "%d  %lf  ", &id, &value);
                entries.emplace_back(id, value);
            }
            set_point(store(), static_cast<std::size_t>(p), entries);
            if (count < 0) set_raw_count(store(), static_cast<std::size_t>(p), count);
        }
        digests.push_back(store_digest(store()));
    }
    std::fclose(f);
    return digests;
}

TEST(ReaderDifferential, MatchesFormattedInputOnWellFormedText) {
    for (std::uint32_t seed : {11u, 12u, 13u}) {
        const std::string text = text_maker(seed, true).frames(2);
        const std::vector<std::uint64_t> reference = read_with_stdio(text, 2);
        for (int threads : {0, 1, 3}) {  // 0: the exact path alone
            const outcome ours = read_all(text, threads > 0, std::max(threads, 1));
            EXPECT_EQ(ours.digests, reference) << "seed " << seed << ", threads " << threads << ": " << ours.error;
            EXPECT_TRUE(ours.at_end);
        }
    }
}

// Plain text with rare anomalies, so that most segments parse in parallel
// and the few that hold an anomaly are handed back to the exact path.
TEST(ReaderDifferential, ParallelPathHandsBackSegmentsWithAnomalies) {
    std::mt19937 rng(99);
    for (int round = 0; round < 6; ++round) {
        std::string text = plain_frames(rng, 2, 7, 5000, 1000000);
        static const char* const anomalies[] = {" 3-1.5", " +7", " 1e", "\t\v", " 5. ", " 0x1", " 2E+05", " \x1A"};
        for (int a = 0; a < 3; ++a) {
            const std::size_t at = text.find('\n', rng() % text.size());
            if (at != std::string::npos) text.insert(at, anomalies[rng() % (sizeof anomalies / sizeof *anomalies)]);
        }
        const outcome exact = read_all(text, false);
        const outcome parallel = read_all(text, true, 4);
        EXPECT_EQ(parallel, exact) << "round " << round << ": " << exact.error << " / " << parallel.error;
    }
}

// The parallel walk takes the first token of a line to be a count and
// checks that guess; layouts where it is often wrong must read the same.
TEST(ReaderDifferential, ParallelPathMatchesOnEveryLineLayout) {
    struct layout {
        const char* name;
        const char* after_count;  // between a count and its first id
        const char* after_id;     // between an id and its value
        const char* after_entry;  // between a value and the next id
        const char* after_point;  // behind a point's last token
    };
    const layout layouts[] = {
        {"a point per line", " ", " ", " ", "\n"},    {"an entry per line", "\n", " ", "\n", "\n"},
        {"a token per line", "\n", "\n", "\n", "\n"}, {"lines break after ids", " ", "\n", " ", " "},
        {"one long line", " ", " ", " ", " "},        {"two points per line", " ", " ", " ", nullptr},
    };
    std::mt19937 rng(7);
    for (const layout& l : layouts) {
        std::string text;
        for (int f = 0; f < 2; ++f) {
            text += std::to_string(f * 60) + "\n";
            for (int p = 0; p < DEFAULT_POINTS; ++p) {
                const int count = static_cast<int>(rng() % 4);
                text += std::to_string(count);
                for (int e = 0; e < count; ++e) {
                    text += e == 0 ? l.after_count : l.after_entry;
                    text += std::to_string(rng() % 300000);
                    text += l.after_id;
                    // Values of 1 are written as integers, like ids and counts.
                    text += rng() % 3 == 0 ? std::string("1") : "0." + std::to_string(rng() % 1000000);
                }
                text += l.after_point ? l.after_point : (p % 2 ? "\n" : " ");
            }
        }
        const outcome exact = read_all(text, false);
        ASSERT_EQ(exact.digests.size(), 2u) << l.name << ": " << exact.error;
        for (int threads : {2, 5}) {
            const outcome parallel = read_all(text, true, threads);
            EXPECT_EQ(parallel, exact) << l.name << ", threads " << threads << ": " << parallel.error;
            // Whatever the layout, nearly all points are parsed on the pool.
            EXPECT_GT(parallel.points_in_parallel, 2u * DEFAULT_POINTS * 9 / 10) << l.name << ", threads " << threads;
        }
    }
}

// A file laid out a point per line is read on the pool in pieces of 256 KiB
// counted from the frame's first point, each parsed on its own. Whatever
// stands at the edge of a piece, or where a frame ends inside one, reads as
// on one thread (itself checked against the exact path above), errors and
// their positions included.
TEST(ReaderDifferential, PiecesReadOnThePoolMeetAnythingAtTheirEdges) {
    std::mt19937 rng(31);
    const std::string base = plain_frames(rng, 2, 60, 9000, 100000);
    constexpr std::size_t PIECE = std::size_t{256} << 10;
    const std::size_t piece_edge = base.find('\n') + 1 + 2 * PIECE;  // where piece 2 of the first frame begins
    const std::size_t second_frame = base.find("\n60\n") + 1;        // its time
    struct mutation {
        const char* name;
        void (*apply)(std::string& text, std::size_t at);
    };
    // The last line feed before `at` moved onto it by blanks at the line's end.
    static auto move_line_end = [](std::string& text, std::size_t at) {
        const std::size_t lf = text.rfind('\n', at - 1);
        text.insert(lf, at - lf, ' ');
    };
    const mutation mutations[] = {
        {"a line ends here", [](std::string& t, std::size_t at) { move_line_end(t, at); }},
        {"a blank line follows here",
         [](std::string& t, std::size_t at) { move_line_end(t, at), t.insert(at, 1, '\n'); }},
        {"a line breaks here", [](std::string& t, std::size_t at) { t.insert(at, 1, '\n'); }},
        {"the next line is joined", [](std::string& t, std::size_t at) { t[t.find('\n', at)] = ' '; }},
        {"a bad byte", [](std::string& t, std::size_t at) { t[at] = 'x'; }},
        {"the data end", [](std::string& t, std::size_t at) { t[at] = '\x1A'; }},
    };
    struct place {
        const char* name;
        std::size_t at;
    };
    const place places[] = {
        {"before a piece's edge", piece_edge - 2},   {"a piece's last byte", piece_edge - 1},
        {"a piece's first byte", piece_edge},        {"after a piece's edge", piece_edge + 1},
        {"the first frame's end", second_frame - 1}, {"the second frame's time", second_frame},
    };
    for (const place& where : places) {
        for (const mutation& m : mutations) {
            std::string text = base;
            m.apply(text, where.at);
            const outcome one = read_all(text, true, 1);
            for (int threads : {2, 5}) {
                const outcome pooled = read_all(text, true, threads);
                EXPECT_EQ(pooled, one) << m.name << ", " << where.name << ", threads " << threads << ": "
                                       << pooled.error << " / " << one.error;
                // Still a point per line: every point is read on the pool.
                if (m.apply == mutations[0].apply) {
                    EXPECT_EQ(pooled.points_in_parallel, 2u * DEFAULT_POINTS) << where.name << ", threads " << threads;
                }
            }
        }
    }
    // The first frame's last point begins right at a piece's edge, or one
    // byte after it (blanks at the end of an earlier line move it there);
    // the second frame's time, on a line of its own or on the last point's,
    // holds a bad byte, whose position is reported.
    const std::size_t last_line = base.rfind('\n', second_frame - 2) + 1;
    const std::size_t first_point = base.find('\n') + 1;
    for (std::size_t past_edge : {0, 1}) {
        for (bool time_joined : {false, true}) {
            std::string text = base;
            const std::size_t pad = (PIECE - (last_line - first_point) % PIECE + past_edge) % PIECE;
            text.insert(text.find('\n', first_point + PIECE / 2), pad, ' ');
            if (time_joined) text[second_frame + pad - 1] = ' ';
            text[second_frame + pad + 1] = 'x';
            const outcome one = read_all(text, true, 1);
            ASSERT_EQ(one.digests.size(), 1u) << one.error;
            for (int threads : {2, 5}) {
                const outcome pooled = read_all(text, true, threads);
                EXPECT_EQ(pooled, one) << "bytes past the edge " << past_edge << (time_joined ? ", time joined" : "")
                                       << ", threads " << threads << ": " << pooled.error << " / " << one.error;
            }
        }
    }
}

// The pool reads as many pieces at a time as the points of the frame before
// took bytes, and more after them when a frame is longer. A frame of empty
// points and then one of longer points: the second takes several rounds of
// pieces; the data end is placed at steps across them.
TEST(ReaderDifferential, LongerFrameTakesSeveralRoundsOfPieces) {
    std::mt19937 rng(17);
    std::string base = "0\n";
    for (int p = 0; p < DEFAULT_POINTS; ++p) base += "0\n";
    const std::size_t second_points = base.size() + 3;  // after "60\n"
    base += plain_frames(rng, 1, 60, 9000, 100000).replace(0, 1, "60");
    constexpr std::size_t STEP = std::size_t{200} << 10;
    for (std::size_t at = 0; at < base.size() - second_points; at += STEP) {
        std::string text = base;
        if (at > 0) text[second_points + at] = '\x1A';
        const outcome one = read_all(text, true, 1);
        if (at == 0) {
            ASSERT_EQ(one.digests.size(), 2u) << one.error;
        }
        for (int threads : {2, 5}) {
            const outcome pooled = read_all(text, true, threads);
            EXPECT_EQ(pooled, one) << "data end at " << at << ", threads " << threads << ": " << pooled.error << " / "
                                   << one.error;
            if (at == 0) {
                EXPECT_EQ(pooled.points_in_parallel, 2u * DEFAULT_POINTS) << "threads " << threads;
            }
        }
    }
}

// Frames that come through a pipe in pieces, with pauses between some of
// them, read the same with the parallel path as from a file.
TEST(ReaderDifferential, PipeInPiecesMatchesTheExactPath) {
    std::mt19937 rng(5);
    const std::string text = plain_frames(rng, 3, 60, 9000, 100000);
    const outcome exact = read_all(text, false);
    ASSERT_EQ(exact.digests.size(), 3u) << exact.error;

    int feed[2];
    ASSERT_EQ(pipe(feed), 0);
    std::thread writer([&] {
        std::mt19937 sizes(11);
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t n = std::min<std::size_t>(text.size() - at, 1 + sizes() % 300000);
            const ssize_t put = write(feed[1], text.data() + at, n);
            if (put <= 0) break;
            at += static_cast<std::size_t>(put);
            if (sizes() % 8 == 0) usleep(20000);  // longer than the reader waits for more
        }
        close(feed[1]);
    });
    static frame_stream stream;
    outcome piped;
    {
        const pool_threads scoped(4);
        stream.attach(feed[0], "pipe");
        piped = read_frames(stream);
    }
    writer.join();
    stream.close();
    EXPECT_EQ(piped, exact) << piped.error;
    EXPECT_GT(piped.points_in_parallel, 3u * DEFAULT_POINTS / 2) << "most points of a pipe are parsed on the pool";
}

// Every value of the form 0.dddddd, and the other leading digits with
// random decimals: the fast path reads each exactly as the exact path does.
TEST(ReaderDifferential, EverySixDecimalValueReadsExactly) {
    std::mt19937 rng(3);
    std::string text;
    char value[16];
    int n = 0;
    for (int f = 0; f < 5; ++f) {
        text += std::to_string(f) + "\n";
        for (int p = 0; p < DEFAULT_POINTS; ++p, ++n) {
            const int whole = n < 1000000 ? 0 : static_cast<int>(rng() % 10);
            const int decimals = n < 1000000 ? n : static_cast<int>(rng() % 1000000);
            std::snprintf(value, sizeof value, "%d.%06d", whole, decimals);
            text += "1 7 ";
            text += value;
            text += '\n';
        }
    }
    const outcome exact = read_all(text, false);
    ASSERT_EQ(exact.digests.size(), 5u) << exact.error;
    for (int threads : {1, 4}) EXPECT_EQ(read_all(text, true, threads), exact) << "threads " << threads;
}

}  // namespace

namespace {

// Entries around the shapes the fast path converts whole: ids of 1 to 8
// digits, values with 0 to 8 decimals and one or two whole digits or a
// sign, and different whitespace between and after them; then every value
// 0.ddddd behind five- and six-digit ids. All must read as the exact path reads them.
TEST(ReaderDifferential, EntryShapesReadExactly) {
    std::mt19937 rng(17);
    static const char* const between[] = {" ", " ", " ", "  ", "\t", "\n"};
    static const char* const after[] = {" ", "\n", "\n", "\r\n", "\t", "  "};
    std::string text;
    int n = 0;
    for (int f = 0; f < 3; ++f) {
        text += std::to_string(f) + "\n";
        for (int p = 0; p < DEFAULT_POINTS; ++p, ++n) {
            const int count = 1 + static_cast<int>(rng() % 3);
            text += std::to_string(count) + " ";
            for (int e = 0; e < count; ++e) {
                if (n < 2 * 100000) {
                    // Every five-decimal value, behind a five- then a six-digit id.
                    char value[16];
                    std::snprintf(value, sizeof value, "%d.%05d", static_cast<int>(rng() % 10), n % 100000);
                    text += random_digits(rng, n < 100000 ? 5 : 6);
                    text += ' ';
                    text += value;
                    text += ' ';
                    continue;
                }
                text += random_digits(rng, 1 + static_cast<int>(rng() % 8));
                text += between[rng() % (sizeof between / sizeof *between)];
                const int form = static_cast<int>(rng() % 8);
                text += form == 0 ? "-" : "";
                text += random_digits(rng, form == 1 ? 2 : 1);
                const int decimals = static_cast<int>(rng() % 9);
                if (decimals > 0 || form == 2) {
                    text += '.';
                    text += random_digits(rng, decimals);
                }
                text += after[rng() % (sizeof after / sizeof *after)];
            }
            text += "\n";
        }
    }
    const outcome exact = read_all(text, false);
    ASSERT_EQ(exact.digests.size(), 3u) << exact.error;
    for (int threads : {1, 4}) EXPECT_EQ(read_all(text, true, threads), exact) << "threads " << threads;
}

}  // namespace

namespace {

// Values as simulations print them: %e at several precisions (either
// letter case), %f, %g, and odd forms around the limits of the one-step
// conversion (mantissas of 19 and 20 digits, 2^53 and beyond, powers of ten
// up to 22 and past it, values beyond the double range and below it); ids
// of one to ten digits with signs; blanks, tabs and CR LF between tokens.
std::string number_form_frames(std::uint32_t seed, int frames) {
    std::mt19937 rng(seed);
    auto value_text = [&rng]() {
        const double v = std::ldexp(static_cast<double>(rng() % 1000001) / 1e6, static_cast<int>(rng() % 60) - 40) *
                         (rng() % 5 == 0 ? -1 : 1);
        char buf[96];
        static const char* const precise[] = {"%.0e",  "%.1e",  "%.3e",  "%.6e",  "%.6E",  "%.9e",
                                              "%.15e", "%.16e", "%.17e", "%f",    "%.3f",  "%.12f",
                                              "%g",    "%.3g",  "%.12g", "%.17g", "%+.6e", "%+f"};
        static const char* const odd[] = {"9007199254740992",
                                          "9007199254740993",
                                          "1234567890123456789",
                                          "12345678901234567890",
                                          "1e22",
                                          "1e23",
                                          "123456789e-22",
                                          "1e-23",
                                          "4.9e-324",
                                          "2e-330",
                                          "1.7976931348623157e308",
                                          "1e309",
                                          "-0",
                                          "+0.0e5",
                                          "5.",
                                          ".5",
                                          "+.5e+3",
                                          "0e999",
                                          "0.0000000000000000000000001",
                                          "1.00000000000000011102230246251565404236316680908203125",
                                          "7E-0001",
                                          "3.1e+0000004",
                                          "1e12345678"};
        if (rng() % 16 == 0) return std::string(odd[rng() % std::size(odd)]);
        std::snprintf(buf, sizeof buf, precise[rng() % std::size(precise)], v);
        return std::string(buf);
    };
    auto id_text = [&rng]() {
        static const long widths[] = {10, 100, 1000, 100000, 1000000, 100000000, 2147483647};
        long id = static_cast<long>(rng() % static_cast<std::uint32_t>(widths[rng() % std::size(widths)]));
        std::string sign = rng() % 16 == 0 ? (rng() % 2 ? "+" : "-") : "";
        return sign + std::to_string(id);
    };
    static const char* const gaps[] = {" ", " ", " ", "\t", "  ", " \t"};
    std::string text;
    for (int f = 0; f < frames; ++f) {
        const bool crlf = rng() % 2 == 0;
        text += std::to_string(f * 60) + (crlf ? "\r\n" : "\n");
        for (int p = 0; p < DEFAULT_POINTS; ++p) {
            const int count = static_cast<int>(rng() % 4);
            text += std::to_string(count);
            for (int e = 0; e < count; ++e) {
                text += gaps[rng() % std::size(gaps)];
                text += id_text();
                text += gaps[rng() % std::size(gaps)];
                text += value_text();
            }
            text += crlf ? "\r\n" : "\n";
        }
    }
    return text;
}

TEST(ReaderDifferential, NumberFormsOfSimulationsReadAsTheExactPathReadsThem) {
    for (std::uint32_t seed : {1u, 2u}) {
        const std::string text = number_form_frames(seed, 2);
        const outcome exact = read_all(text, false);
        ASSERT_EQ(exact.digests.size(), 2u) << exact.error;
        for (int threads : {1, 2, 7})
            EXPECT_EQ(read_all(text, true, threads), exact) << "seed " << seed << ", threads " << threads;
    }
}

// Every %.6e value of a plain frame, for each decimal digit pattern of a
// million values behind one- and two-digit ids, with the exponents that
// values of squares meet.
TEST(ReaderDifferential, EverySixDecimalExponentValueReadsExactly) {
    std::string text;
    char value[32];
    int n = 0;
    for (int f = 0; f < 4; ++f) {
        text += std::to_string(f) + "\n";
        for (int p = 0; p < DEFAULT_POINTS; ++p, ++n) {
            std::snprintf(value, sizeof value, "%d.%06de%c%02d", 1 + n % 9, n % 1000000, n % 3 ? '-' : '+', n % 23);
            text += "1 " + std::to_string(n % 97) + " " + value + (n % 2 ? "\n" : "\r\n");
        }
    }
    const outcome exact = read_all(text, false);
    ASSERT_EQ(exact.digests.size(), 4u) << exact.error;
    for (int threads : {1, 2, 7}) EXPECT_EQ(read_all(text, true, threads), exact) << "threads " << threads;
}

}  // namespace

namespace {

// Entries around the whole-entry %.6e shape: ids of one to ten digits, some
// with a sign or leading zeros; values of that form with either letter and
// exponent sign, minus and plus signs in front, exponents of one to three
// digits and at the edges of the exact powers of ten (e-16 is the last
// divided, e+28 the last multiplied) and of the double range, other
// precisions, and different whitespace around them. The last frame ends
// in a token glued to its value, which must be refused with the same
// message. All must read as the exact path reads them.
TEST(ReaderDifferential, ExponentEntriesReadAsTheExactPathReadsThem) {
    std::mt19937 rng(41);
    static const char* const ids[] = {"0",          "7",      "25",      "96",       "123",       "4096",
                                      "65535",      "283510", "1234567", "99999999", "100000025", "999999999",
                                      "2147483647", "-5",     "+5",      "007"};
    static const char* const exponents[] = {"e-01",  "e+00",  "E+00", "E-05", "e-16",   "e-17",  "e+16",
                                            "e+28",  "e+29",  "e-99", "e+99", "e-100",  "e+308", "e+309",
                                            "e-324", "e-330", "e-1",  "e+5",  "e-0001", "E-22"};
    static const char* const fronts[] = {"", "", "", "", "-", "+"};
    static const char* const gaps[] = {" ", " ", " ", " ", "\t", "  "};
    static const char* const ends[] = {"", "", "", " ", "\t", "  "};
    constexpr int FRAMES = 4;
    std::string text;
    for (int f = 0; f < FRAMES; ++f) {
        const bool crlf = f % 2 == 1;
        text += std::to_string(f) + (crlf ? "\r\n" : "\n");
        for (int p = 0; p < DEFAULT_POINTS; ++p) {
            const int count = static_cast<int>(rng() % 4);
            text += std::to_string(count);
            for (int e = 0; e < count; ++e) {
                const bool usual = rng() % 4 != 0;  // most entries have the shape
                text += usual ? " " : gaps[rng() % std::size(gaps)];
                text += usual ? std::to_string(rng() % (rng() % 2 ? 97 : 1000000000)) : ids[rng() % std::size(ids)];
                text += usual ? " " : gaps[rng() % std::size(gaps)];
                if (!usual) text += fronts[rng() % std::size(fronts)];
                const int decimals = usual || rng() % 2 ? 6 : static_cast<int>(rng() % 9);
                text += random_digits(rng, 1);
                if (decimals > 0) {
                    text += '.';
                    text += random_digits(rng, decimals);
                }
                if (usual) {
                    text += rng() % 2 ? "e-" : "e+";
                    text += random_digits(rng, 2);
                } else {
                    text += exponents[rng() % std::size(exponents)];
                }
                if (!usual) text += ends[rng() % std::size(ends)];
            }
            if (f == FRAMES - 1 && p == DEFAULT_POINTS - 10) text += " 25 5.078609e-01x";
            text += crlf ? "\r\n" : "\n";
        }
    }
    expect_frames_and_refusal_alike(text, FRAMES);
}

}  // namespace

namespace {

// Runs of entries in one form after another, as in a file whose grains
// have ids of different widths or whose writer changed format: each thread
// must turn from one entry shape to the next, and back to the first after
// a while, without a value read differently. The decimal forms come with
// their near misses: ids of eight and nine digits, a sign or leading zeros,
// values of no, seven and eight decimals, a bare point, a minus sign, lone
// digits, tabs and CR LF around them, and the last frame ends in a value
// glued to a letter, which must be refused with the same message.
TEST(ReaderDifferential, RunsOfEntryFormsReadAsTheExactPathReadsThem) {
    std::mt19937 rng(53);
    enum run_form { wide_fixed, narrow_fixed, narrow_general, narrow_exponent, lone_digits, near_misses, RUN_FORMS };
    auto entry = [&](run_form form) {
        char buf[64];
        auto below = [&](std::uint32_t n) { return static_cast<unsigned>(rng() % n); };
        const double v = static_cast<double>(rng() % 1000000) / 1e6;
        switch (form) {
            case wide_fixed: std::snprintf(buf, sizeof buf, " %u %f", 100000 + below(900000), v); break;
            case narrow_fixed: std::snprintf(buf, sizeof buf, " %u %f", below(100), v); break;
            case narrow_general: std::snprintf(buf, sizeof buf, "\t%u\t%g", below(100), v / 1000); break;
            case narrow_exponent: std::snprintf(buf, sizeof buf, " %u %.3E", below(4096), -v); break;
            case lone_digits:
                std::snprintf(buf, sizeof buf, " %u %u", below(rng() % 2 ? 10000 : 10000000), below(10));
                break;
            default: {
                static const char* const ids[] = {"12345678", "123456789", "+5", "-5", "007", "0"};
                static const char* const values[] = {"1.",        "-0.000000", "0.1234567", "0.12345678",
                                                     "-1",        ".5",        "7.5e-05",   "9.99e+22",
                                                     "1.5e-3",    "-0",        "12.50000",  "1.500000e+00",
                                                     "-9.999999", "+1.500000", "0.50000",   "00.500000"};
                std::string text =
                    std::string(rng() % 2 ? " " : "\t") + ids[rng() % std::size(ids)] + " " +
                    (rng() % 2 ? random_digits(rng, 1) + "." + random_digits(rng, static_cast<int>(rng() % 9))
                               : std::string(values[rng() % std::size(values)]));
                return text;
            }
        }
        return std::string(buf);
    };
    constexpr int FRAMES = 3;
    std::string text;
    for (int f = 0; f < FRAMES; ++f) {
        const bool crlf = f == 1;
        text += std::to_string(f) + (crlf ? "\r\n" : "\n");
        run_form form = wide_fixed;
        for (int p = 0; p < DEFAULT_POINTS; ++p) {
            if (rng() % 300 == 0) form = static_cast<run_form>(rng() % RUN_FORMS);
            const int count = static_cast<int>(rng() % 4);
            text += std::to_string(count);
            for (int e = 0; e < count; ++e) text += entry(rng() % 50 == 0 ? near_misses : form);
            if (f == FRAMES - 1 && p == DEFAULT_POINTS - 10) text += " 25 0.507861x";
            text += crlf ? "\r\n" : "\n";
        }
    }
    expect_frames_and_refusal_alike(text, FRAMES);
}

}  // namespace

namespace {

// Entries one byte away from the lone-digit shape, and values one byte away
// from the d.dddddd word, among entries of those forms: each must be
// refused, or read, exactly as the exact path does, with the same message
// at the same place.
TEST(ReaderDifferential, NearMissesOfTheDecimalWordReadAsTheExactPathReadsThem) {
    // Whole entries around the lone-digit shape (a six- or five-digit id and
    // a one-digit value), in a frame of such entries.
    static const char* const entries[] = {"283510 1x", "283510 12",  "28351 1\t", "2835100 1", "283510  1",
                                          "283510\t1", "-28351 1",   "283510 +1", "1234 1",    "283510 1.",
                                          "28351 -1",  "283510 1\r", "00001 1",   "283510 1e", "283510 1\x1A"};
    for (const char* bad : entries) expect_one_odd_point_read_alike("1 283510 1\n", std::string("1 ") + bad + "\n");
    static const char* const values[] = {"1,500000",  "1-500000",  "1.50000x",  "1.5000.0", "1..00000",
                                         "-.500000x", "1.500000-", "1.5000001", "1/500000", "1.50000\x1A"};
    for (const char* bad : values)
        expect_one_odd_point_read_alike("2 7 0.500000 12 0.250000\n", std::string("2 7 ") + bad + " 12 0.250000\n");
}

}  // namespace

namespace {

// On more threads than the slots serve, a regular file is read in windows:
// pieces read on the pool, counted for lines, cut into segments and parsed.
// Frames small and large (so windows of few and of many pieces), with
// anomalies at random line ends, at piece-sized distances from the frame's
// start, and a frame end inside a window: all must read as the exact path
// reads them, and most points on the pool.
TEST(ReaderDifferential, WindowsOnManyThreadsMatchTheExactPath) {
    std::mt19937 rng(77);
    static const char* const anomalies[] = {" 3-1.5", " +7", " 1e", "\t\v", " 5. ", " 2E+05", "\n\n", " \r"};
    for (int round = 0; round < 4; ++round) {
        // Ids and decimals of few digits make small frames; of many, large ones.
        const bool small = round % 2 == 0;
        std::string text = plain_frames(rng, 3, 60, small ? 10 : 1000000, small ? 10 : 1000000);
        const std::size_t frame_bytes = text.size() / 3;
        const int hits = round < 2 ? 0 : 4;
        for (int a = 0; a < hits; ++a) {
            const std::size_t near = a % 2 ? rng() % text.size() : (rng() % 64 + 1) * (frame_bytes / 64);
            const std::size_t at = text.find('\n', std::min(near, text.size() - 1));
            if (at != std::string::npos) text.insert(at, anomalies[rng() % std::size(anomalies)]);
        }
        const outcome exact = read_all(text, false);
        for (int threads : {9, 12, 16}) {
            const outcome windows = read_all(text, true, threads);
            EXPECT_EQ(windows, exact) << "round " << round << ", threads " << threads << ": " << exact.error;
            if (hits == 0) {
                EXPECT_GT(windows.points_in_parallel, 3u * DEFAULT_POINTS * 9 / 10)
                    << "round " << round << ", threads " << threads;
            }
        }
    }
}

// Points a point per line, "%d %d %.6f" entries, and every `every`-th
// point written in a form the fast shapes leave aside.
std::string frames_with_odd_points(std::mt19937& rng, int frames, int every, const char* odd) {
    std::string text;
    for (int f = 0; f < frames; ++f) {
        text += std::to_string(f * 10);
        text += '\n';
        for (int p = 0; p < DEFAULT_POINTS; ++p) {
            if (every > 0 && p % every == every / 2) {
                text += odd;
                continue;
            }
            const int count = 1 + static_cast<int>(rng() % 3);
            text += std::to_string(count);
            for (int e = 0; e < count; ++e) {
                text += ' ';
                text += std::to_string(rng() % 5000);
                text += " 0.";
                text += std::to_string(100000 + rng() % 900000);
            }
            text += '\n';
        }
    }
    return text;
}

// Counts and ids with leading zeros, long mantissas: forms that need no
// message are parsed on the pool where they stand, by the piece that holds
// them, and every point of the file is read there.
TEST(ReaderDifferential, UnusualWholeTokensStayInTheirPieces) {
    std::mt19937 rng(31);
    const char* const odd_points[] = {
        "+00000000001 17 0.5\n",
        "2 0000000042 1.000000000000000000000000001 -00007 2.5e-3\n",
        "1 +12 12345678901234567890.5e-20\n",
    };
    for (const char* odd : odd_points) {
        const std::string text = frames_with_odd_points(rng, 2, 1000, odd);
        const outcome exact = read_all(text, false);
        ASSERT_EQ(exact.digests.size(), 2u) << exact.error;
        for (int threads : {1, 2, 6}) {
            const outcome pooled = read_all(text, true, threads);
            EXPECT_EQ(pooled, exact) << odd << "threads " << threads;
            EXPECT_EQ(pooled.points_in_parallel, 2u * DEFAULT_POINTS) << odd << "threads " << threads;
        }
    }
}

// A token only the character-level scanner reads (an id whose value's sign
// ends it) costs the rest of its own piece alone: the pieces after it are
// taken as they were parsed, in this frame and in every later one.
TEST(ReaderDifferential, AJoinedTokenGivesUpOnlyTheRestOfItsPiece) {
    std::mt19937 rng(8);
    std::string text = frames_with_odd_points(rng, 3, 0, "");
    // One point of the first frame's middle: "1 3-0.5".
    const std::size_t middle = text.size() / 6;
    const std::size_t line = text.find('\n', middle) + 1;
    text.replace(line, text.find('\n', line) - line, "1 3-0.5");
    const outcome exact = read_all(text, false);
    ASSERT_EQ(exact.digests.size(), 3u) << exact.error;
    for (int threads : {1, 4}) {
        EXPECT_EQ(read_all(text, true, threads), exact) << "threads " << threads;
        const pool_threads scoped(threads);
        frame_stream stream;
        attach_bytes(stream, text, "joined.txt", true);
        ASSERT_EQ(read_frame(stream, store()), read_status::frame) << stream.error_message();
        const std::uint64_t first_frame = stream.points_read_in_parallel();
        while (read_frame(stream, store()) == read_status::frame) {}
        // The frame with the token gives up at most one piece (768 KiB of
        // text at some 20 bytes a point); the later frames nothing.
        EXPECT_GE(first_frame, DEFAULT_POINTS - 768 * 1024 / 20) << "threads " << threads;
        EXPECT_LT(first_frame, std::uint64_t{DEFAULT_POINTS}) << "threads " << threads;
        EXPECT_EQ(stream.points_read_in_parallel() - first_frame, 2u * DEFAULT_POINTS) << "threads " << threads;
    }
}

// Two streams read on two threads of one process at once, sharing the
// pool: each gets the frames it gets alone.
TEST(ReaderDifferential, TwoStreamsOnTwoThreadsReadAsEachAlone) {
    std::mt19937 rng(12);
    const std::string texts[2] = {frames_with_odd_points(rng, 3, 997, "+001 9 0.25\n"),
                                  plain_frames(rng, 3, 60, 1000000, 1000000)};
    std::vector<std::uint64_t> alone[2];
    const pool_threads scoped(6);
    for (int s = 0; s < 2; ++s) {
        frame_store own;
        frame_stream stream;
        attach_bytes(stream, texts[s], "alone.txt", true);
        while (read_frame(stream, own) == read_status::frame) alone[s].push_back(store_digest(own));
        ASSERT_EQ(alone[s].size(), 3u) << stream.error_message();
    }
    for (int round = 0; round < 3; ++round) {
        std::vector<std::uint64_t> together[2];
        std::string errors[2];
        auto read_one = [&](int s) {
            frame_store own;
            frame_stream stream;
            attach_bytes(stream, texts[s], "together.txt", true);
            while (read_frame(stream, own) == read_status::frame) together[s].push_back(store_digest(own));
            errors[s] = stream.error_message();
        };
        std::thread other(read_one, 1);
        read_one(0);
        other.join();
        for (int s = 0; s < 2; ++s) EXPECT_EQ(together[s], alone[s]) << "stream " << s << ": " << errors[s];
    }
}

// A store made for more entries a point takes counts up to its limit on
// every thread count, as the exact path does and as the text says, and the
// count one above is the exact path's error, which names the option.
TEST(ReaderDifferential, AStoreForMoreEntriesTakesCountsUpToItsLimit) {
    constexpr int MOST = 30;
    std::mt19937 rng(44);
    struct point_entries {
        std::vector<std::int32_t> ids;
        std::vector<double> values;
    };
    std::vector<point_entries> want(DEFAULT_POINTS);
    std::string text = "0\n";
    for (int p = 0; p < DEFAULT_POINTS; ++p) {
        // Mostly the usual few entries, some of 15 to MOST, one of MOST exactly.
        const int count = p == 777 ? MOST : rng() % 50 == 0 ? 15 + static_cast<int>(rng() % (MOST - 14)) : 1 + static_cast<int>(rng() % 3);
        text += std::to_string(count);
        for (int e = 0; e < count; ++e) {
            const std::int32_t id = static_cast<std::int32_t>(rng() % 100000);
            const int decimals = static_cast<int>(rng() % 1000000);
            want[p].ids.push_back(id);
            want[p].values.push_back(decimals / 1e6);
            char entry[32];
            std::snprintf(entry, sizeof entry, " %d %d.%06d", id, 0, decimals);
            text += entry;
        }
        text += '\n';
    }
    for (bool fast : {false, true}) {
        for (int threads : {1, 2, 6}) {
            SCOPED_TRACE(std::string(fast ? "fast" : "exact") + ", threads " + std::to_string(threads));
            const pool_threads scoped(threads);
            frame_store wide(DEFAULT_GRID, MOST);
            frame_stream stream;
            attach_bytes(stream, text, "wide.txt", fast);
            ASSERT_EQ(read_frame(stream, wide), read_status::frame) << stream.error_message();
            for (int p = 0; p < DEFAULT_POINTS; ++p) {
                const std::size_t q = static_cast<std::size_t>(p);
                ASSERT_EQ(wide.count(q), static_cast<std::int32_t>(want[p].ids.size())) << "point " << p;
                for (int l = 1; l <= wide.count(q); ++l) {
                    ASSERT_EQ(wide.id(q, l), want[p].ids[static_cast<std::size_t>(l - 1)]) << "point " << p;
                    ASSERT_EQ(wide.value(q, l), want[p].values[static_cast<std::size_t>(l - 1)]) << "point " << p;
                }
            }
        }
    }
    // One more entry than the store holds, at point 777.
    std::string over = text;
    const std::size_t line = [&] {
        std::size_t at = over.find('\n') + 1;
        for (int p = 0; p < 777; ++p) at = over.find('\n', at) + 1;
        return at;
    }();
    over.replace(line, 2, "31");
    over.insert(over.find('\n', line), " 5 0.5");
    for (int threads : {1, 6}) {
        const pool_threads scoped(threads);
        frame_store wide(DEFAULT_GRID, MOST);
        frame_stream stream;
        attach_bytes(stream, over, "wide.txt", true);
        EXPECT_EQ(read_frame(stream, wide), read_status::error);
        EXPECT_EQ(stream.error_message(),
                  "wide.txt:779:1: frame 1, point (0, 12, 9): entry count 31 is above the limit of 30 "
                  "(--max-entries 31 allows it)")
            << "threads " << threads;
    }
}

}  // namespace

namespace {

// Reads every frame slab after slab, `slab` points at a time, into a store
// with room for one slab.
outcome read_in_slabs(const std::string& text, std::size_t slab, int threads) {
    const pool_threads scoped(threads);
    frame_stream stream;
    attach_bytes(stream, text, "mutated.txt", true);
    frame_store slabs(DEFAULT_GRID, MAX_ENTRIES, slab);
    outcome o;
    for (int guard = 0; guard < 8; ++guard) {
        read_status s = read_status::frame;
        std::uint64_t h = 0;
        for (std::size_t first = 0; first < slabs.points() && s == read_status::frame; first += slab) {
            slabs.hold(first, std::min(slab, slabs.points() - first));
            s = read_slab(stream, slabs);
            if (first == 0) h = digest_start(slabs.frame_time);
            if (s == read_status::frame) h = slab_digest(slabs, h);
        }
        o.statuses.push_back(s);
        if (s != read_status::frame) break;
        o.digests.push_back(h);
        if (stream.at_end()) break;
    }
    o.at_end = stream.at_end();
    o.error = stream.error_message();
    o.points_in_parallel = stream.points_read_in_parallel();
    return o;
}

// A frame read in slabs is the frame read whole, point for point, whatever
// the slab's size against the pieces and pages, the layout, the thread
// count, or what goes wrong where: errors and their positions included.
TEST(ReaderDifferential, FramesReadInSlabsAreTheFramesReadWhole) {
    std::mt19937 rng(57);
    std::vector<std::string> texts = {plain_frames(rng, 3, 60, 9000, 1000000)};
    std::string long_line = plain_frames(rng, 2, 60, 300000, 1000);
    for (char& c : long_line)
        if (c == '\n' && rng() % 2) c = ' ';
    texts.push_back(long_line);
    for (int n = 0; n < 6; ++n) {
        std::string text = text_maker(900 + n, n % 2 == 0).frames(3);
        if (n % 2) corrupt(text, rng);
        texts.push_back(text);
    }
    const std::size_t slabs[] = {64, 64 * 37, 4096 * 5, DEFAULT_POINTS / 2, DEFAULT_POINTS};
    for (std::size_t t = 0; t < texts.size(); ++t) {
        const outcome whole = read_all(texts[t], true, 3);
        ASSERT_FALSE(whole.statuses.empty());
        for (std::size_t slab : slabs)
            for (int threads : {1, 2, 7}) {
                if (slab == 64 && threads != 2) continue;  // a pool job every 64 points: slow
                const outcome in_slabs = read_in_slabs(texts[t], slab, threads);
                EXPECT_EQ(in_slabs, whole) << "text " << t << ", slabs of " << slab << ", threads " << threads << ": "
                                           << in_slabs.error << " / " << whole.error;
            }
        // Text read slab after slab still goes through the pool's pieces.
        if (t < 2) {
            EXPECT_GT(read_in_slabs(texts[t], 4096 * 5, 7).points_in_parallel, DEFAULT_POINTS) << t;
        }
    }
}

}  // namespace
