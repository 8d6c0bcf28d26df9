#include "reading/frame_reader.h"

#include "core/digits.h"
#include "core/frame_store.h"
#include "core/worker_pool.h"
#include "reading/decompress.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <emmintrin.h>
#include <fcntl.h>
#include <poll.h>
#include <locale.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr std::size_t READ_CHUNK = std::size_t{4} << 20;  // bytes per read() from a pipe
// Bytes per read of a regular file: small enough that the scan behind each
// copy finds the bytes still in cache.
constexpr std::size_t READ_PIECE = std::size_t{256} << 10;
constexpr std::size_t BUFFER_CAPACITY = 4 * READ_CHUNK;
// Behind the data: the sentinel, and room for the wide reads of the token
// parsers (up to sixteen bytes from a token's start) when a number ends at
// the data's end.
constexpr std::size_t BUFFER_PADDING = 64;
// Bytes gathered before the points in them are parsed on several threads.
constexpr std::size_t PARALLEL_WINDOW = 3 * READ_CHUNK;
// From a pipe, a window is gathered until the data pause this long.
constexpr int PIPE_PAUSE_MS = 5;
constexpr std::size_t PIPE_BUFFER = std::size_t{1} << 20;  // the usual limit for a user's pipe
// A parallel pass takes at least MIN_PARALLEL_POINTS points, in at most
// MAX_SEGMENTS segments (one per chunk of the window).
constexpr int MAX_SEGMENTS = 128;
constexpr int MIN_PARALLEL_POINTS = 4096;
// After a parallel pass that fell short, this many points are read on the
// calling thread before the next try, so that text full of unusual tokens
// does not walk the same window again and again.
constexpr int PARALLEL_BACKOFF_POINTS = 8192;
// Bytes the fast path wants in view before a token: more than any plain
// number needs, so a token it accepts never runs into the buffer's end.
constexpr std::size_t FAST_WINDOW = 128;
// The same for a whole point of plain tokens (29 tokens at most).
constexpr std::size_t POINT_WINDOW = 2048;
// Bytes a point is taken to need in the file before any has been read on
// the pool (see read_points_in_slots).
constexpr std::uint64_t DEFAULT_POINT_BYTES = 48;
constexpr int MAX_PLAIN_INT_DIGITS = 9;  // always fits in 32 bits
constexpr unsigned char DATA_END_BYTE = 0x1A;
// A plain decimal with at most this many digits has an exact integer
// mantissa; with at most MAX_EXACT_POWER digits after the point it converts
// with one correctly rounded division.
constexpr int MAX_PLAIN_REAL_DIGITS = 19;
constexpr std::uint64_t MAX_EXACT_MANTISSA = std::uint64_t{1} << 53;

constexpr char SENTINEL = '\0';  // neither whitespace nor part of a number

constexpr bool is_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }
constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

struct space_table {
    bool space[256];
    constexpr space_table() : space() {
        for (int c = 0; c < 256; ++c) space[c] = is_space(static_cast<unsigned char>(c));
    }
};
constexpr space_table SPACES;

inline bool space_at(const char* p) { return SPACES.space[static_cast<unsigned char>(*p)]; }

// [-]digits[.digits] followed by whitespace, small enough for an exact
// conversion (both operands of the division are exact doubles, so the
// quotient is the correctly rounded value). Returns the end, or null.
inline const char* parse_plain_decimal_by_digit(const char* p, double& out) {
    const bool negative = *p == '-';
    const char* q = p + negative;
    const char* first = q;
    std::uint64_t mantissa = 0;
    while (is_digit(static_cast<unsigned char>(*q))) mantissa = mantissa * 10 + static_cast<unsigned>(*q++ - '0');
    int digits = static_cast<int>(q - first);
    int fraction = 0;
    if (*q == '.') {
        const char* point = ++q;
        while (is_digit(static_cast<unsigned char>(*q))) mantissa = mantissa * 10 + static_cast<unsigned>(*q++ - '0');
        fraction = static_cast<int>(q - point);
        digits += fraction;
    }
    if (digits == 0 || digits > MAX_PLAIN_REAL_DIGITS || fraction > MAX_EXACT_POWER ||
        mantissa > MAX_EXACT_MANTISSA || !space_at(q))
        return nullptr;
    const double magnitude = static_cast<double>(mantissa) / EXACT_POWERS_OF_TEN[fraction];
    out = negative ? -magnitude : magnitude;
    return q;
}

// The run of digits at the start of the eight bytes at p: its length (0 to
// 8) and, for a run shorter than 8, its value. Reads eight bytes whatever
// the run's length; the buffer has room behind its data for that.
inline int leading_digits(const char* p, std::uint64_t& value) {
    std::uint64_t chunk;
    std::memcpy(&chunk, p, sizeof chunk);
    const std::uint64_t digits = chunk ^ 0x3030303030303030ull;  // a digit byte becomes 0 to 9
    // A byte is not a digit when its high nibble, or that of byte + 6, is set.
    // A carry out of such a byte only reaches the bytes after it.
    const std::uint64_t other = (digits | (digits + 0x0606060606060606ull)) & 0xF0F0F0F0F0F0F0F0ull;
    const int n = other ? __builtin_ctzll(other) / 8 : 8;
    if (n == 0 || n == 8) {
        value = 0;
        return n;
    }
    // The n digits into the top bytes (first digit highest), then the usual
    // pairwise combination of eight decimal digits.
    const std::uint64_t v = eight_digit_values(digits << (8 * (8 - n)));
    value = v;
    return n;
}


// [-]digits[.digits] followed by whitespace, small enough for an exact
// conversion (both operands of the division are exact doubles, so the
// quotient is the correctly rounded value). Returns the end, or null.
// Runs of up to seven digits are converted eight bytes at a time; longer
// ones digit by digit.
inline const char* parse_plain_decimal(const char* p, double& out) {
    const bool negative = *p == '-';
    const char* q = p + negative;
    std::uint64_t mantissa;
    const int whole = leading_digits(q, mantissa);
    if (whole == 8) return parse_plain_decimal_by_digit(p, out);
    q += whole;
    int fraction = 0;
    if (*q == '.') {
        std::uint64_t decimals;
        fraction = leading_digits(++q, decimals);
        if (fraction == 8) return parse_plain_decimal_by_digit(p, out);
        mantissa = mantissa * POW10[fraction] + decimals;
        q += fraction;
    }
    if (whole + fraction == 0 || !space_at(q)) return nullptr;
    const double magnitude = static_cast<double>(mantissa) / EXACT_POWERS_OF_TEN[fraction];
    out = negative ? -magnitude : magnitude;
    return q;
}

std::string describe_byte(int c) {
    char text[32];
    if (c >= 0x21 && c <= 0x7E)
        std::snprintf(text, sizeof text, "'%c'", c);
    else
        std::snprintf(text, sizeof text, "byte 0x%02X", c);
    return text;
}

// Line-feed counting 64 bytes a step: byte lanes count up to LANE_LIMIT
// line feeds each, then are summed.
constexpr std::size_t LANE_LIMIT = 255;
constexpr std::size_t SCAN_STEP = 64;
constexpr std::size_t SCAN_ROUNDS = LANE_LIMIT / (SCAN_STEP / 16);  // steps before the lanes could overflow

inline std::uint64_t lane_total(__m128i lanes) {
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
           static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
}

std::uint64_t count_line_feeds(const char* p, std::size_t n);

// Counts the line feeds in [p, p + n); with FIND_END, only those before the
// first DATA_END_BYTE, which it returns (null if there is none).
template <bool FIND_END>
const char* scan_bytes(const char* p, std::size_t n, std::uint64_t& line_feeds) {
    const __m128i line_feed = _mm_set1_epi8('\n');
    const __m128i end_byte = _mm_set1_epi8(static_cast<char>(DATA_END_BYTE));
    const char* const start = p;
    line_feeds = 0;
    while (n >= SCAN_STEP) {
        __m128i lanes = _mm_setzero_si128();
        __m128i ends = _mm_setzero_si128();
        const char* const block = p;
        for (std::size_t round = 0; round < SCAN_ROUNDS && n >= SCAN_STEP; ++round, p += SCAN_STEP, n -= SCAN_STEP) {
            for (int part = 0; part < 4; ++part) {
                const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * part));
                lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(bytes, line_feed));  // a match is -1
                if constexpr (FIND_END) ends = _mm_or_si128(ends, _mm_cmpeq_epi8(bytes, end_byte));
            }
        }
        if (FIND_END && _mm_movemask_epi8(ends) != 0) {
            // The end byte is in this block: count up to it alone.
            const auto* stop = static_cast<const char*>(std::memchr(block, DATA_END_BYTE, static_cast<std::size_t>(p - block)));
            line_feeds = count_line_feeds(start, static_cast<std::size_t>(stop - start));
            return stop;
        }
        line_feeds += lane_total(lanes);
    }
    for (; n > 0; ++p, --n) {
        if (FIND_END && static_cast<unsigned char>(*p) == DATA_END_BYTE) return p;
        line_feeds += *p == '\n';
    }
    return nullptr;
}

// Line feeds in [p, p + n).
std::uint64_t count_line_feeds(const char* p, std::size_t n) {
    std::uint64_t line_feeds;
    scan_bytes<false>(p, n, line_feeds);
    return line_feeds;
}

// Bytes just read: the first DATA_END_BYTE among them (null if none), and
// the line feeds before it, in one pass while the bytes are in cache.
const char* scan_read_bytes(const char* p, std::size_t n, std::uint64_t& line_feeds) {
    return scan_bytes<true>(p, n, line_feeds);
}

// The fast path's token parsers: whitespace, then a plain number followed by
// whitespace. They return the end of the number, or null for anything else.
// The sentinel behind the data stops every loop, so they never read past it.
inline const char* skip_spaces(const char* p) {
    while (space_at(p)) ++p;
    return p;
}

inline const char* parse_plain_int(const char* p, std::int32_t& out) {
    p = skip_spaces(p);
    const bool negative = *p == '-';
    const char* q = p + negative;
    std::uint64_t run;
    const int short_run = leading_digits(q, run);
    if (short_run > 0 && short_run < 8) {
        if (!space_at(q + short_run)) return nullptr;
        const auto magnitude = static_cast<std::int32_t>(run);
        out = negative ? -magnitude : magnitude;
        return q + short_run;
    }
    std::int32_t magnitude = 0;
    int n = 0;
    while (n < MAX_PLAIN_INT_DIGITS && is_digit(static_cast<unsigned char>(q[n]))) {
        magnitude = magnitude * 10 + (q[n] - '0');
        ++n;
    }
    if (n == 0 || !space_at(q + n)) return nullptr;
    out = negative ? -magnitude : magnitude;
    return q + n;
}

inline const char* parse_plain_real(const char* p, const char* end, double& out) {
    p = skip_spaces(p);
    if (is_digit(static_cast<unsigned char>(p[0])) && space_at(p + 1)) {  // a lone digit, as in "1"
        out = static_cast<double>(p[0] - '0');
        return p + 1;
    }
    if (const char* q = parse_plain_decimal(p, out)) return q;
    // Other forms that the conversion routine reads exactly as the token
    // syntax does: a leading digit or point, so no inf, nan or hexadecimal.
    const char* q = p + (*p == '-');
    if (!(is_digit(static_cast<unsigned char>(*q)) || (*q == '.' && is_digit(static_cast<unsigned char>(q[1])))))
        return nullptr;
    auto [ptr, ec] = std::from_chars(p, end, out);
    if (ec != std::errc() || !space_at(ptr)) return nullptr;
    return ptr;
}

// A whole entry of the commonest shape, checked and converted sixteen bytes
// at a time: the whitespace that ends the token before it, an id of
// ID_DIGITS digits, one space, and a value of one digit, a point and
// DECIMALS decimals, followed by whitespace (" 283510 0.629409 "). The bytes
// are read as if laid out "_iiiiii d.dddddd": a shorter id has bytes of the
// token before it in front, and a shorter value the bytes after it, all
// masked to zeros. A value with fewer decimals thus comes out as its
// mantissa times a power of ten over 10^6: the same rational number as the
// mantissa over 10^DECIMALS, and with exact operands either division is that
// number correctly rounded, so the double is the one parse_plain_decimal
// gives. at is the whitespace byte after the token before the entry.
// Returns the end of the value, or null.
constexpr int SHAPE_ID_DIGITS = 6;
constexpr int SHAPE_DECIMALS = 6;

inline __m128i load_16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

template <int ID_DIGITS, int DECIMALS>
inline const char* parse_entry_shape(const char* at, std::int32_t& id, double& value) {
    static_assert(ID_DIGITS >= 1 && ID_DIGITS <= SHAPE_ID_DIGITS && DECIMALS >= 1 && DECIMALS <= SHAPE_DECIMALS);
    constexpr int LEAD = SHAPE_ID_DIGITS - ID_DIGITS;        // bytes in front of the whitespace
    constexpr int END = SHAPE_ID_DIGITS + 4 + DECIMALS;      // the whitespace after the value
    constexpr auto kept = [](int i) { return static_cast<char>(i > LEAD && i < END ? -1 : 0); };
    const char* const base = at - LEAD;
    // Each byte xor its form byte must be a digit value up to its limit (0 for
    // the space and the point).
    const __m128i form = _mm_setr_epi8(' ', '0', '0', '0', '0', '0', '0', ' ', '0', '.', '0', '0', '0', '0', '0', '0');
    const __m128i limit = _mm_setr_epi8(0, 9, 9, 9, 9, 9, 9, 0, 9, 0, 9, 9, 9, 9, 9, 9);
    const __m128i keep = _mm_setr_epi8(kept(0), kept(1), kept(2), kept(3), kept(4), kept(5), kept(6), kept(7),
                                       kept(8), kept(9), kept(10), kept(11), kept(12), kept(13), kept(14), kept(15));
    const __m128i digits = _mm_and_si128(_mm_xor_si128(load_16(base), form), keep);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(digits, limit), digits)) != 0xFFFF || !space_at(base + END))
        return nullptr;
    // Digits in pairs (bytes 2 and 3, 4 and 5, and so on; byte 1, the id's
    // last digit and the value's whole digit alone), then in groups of up to
    // four, then the id from groups 0 and 1 and the mantissa from 2 and 3.
    const __m128i zero = _mm_setzero_si128();
    const __m128i low = _mm_madd_epi16(_mm_unpacklo_epi8(digits, zero), _mm_setr_epi16(0, 1, 10, 1, 10, 1, 1, 0));
    const __m128i high = _mm_madd_epi16(_mm_unpackhi_epi8(digits, zero), _mm_setr_epi16(1, 0, 10, 1, 10, 1, 10, 1));
    const __m128i groups = _mm_madd_epi16(_mm_packs_epi32(low, high), _mm_setr_epi16(100, 1, 10, 1, 100, 1, 100, 1));
    const __m128i numbers = _mm_add_epi64(_mm_mul_epu32(groups, _mm_setr_epi32(1000, 0, 10000, 0)),
                                          _mm_srli_epi64(groups, 32));
    id = _mm_cvtsi128_si32(numbers);
    const __m128d mantissa = _mm_cvtepi32_pd(_mm_shuffle_epi32(numbers, 2));
    value = _mm_cvtsd_f64(_mm_div_sd(mantissa, _mm_set_sd(EXACT_POWERS_OF_TEN[SHAPE_DECIMALS])));
    return base + END;
}

// The shapes tried, commonest first: six- and five-digit ids, six and five
// decimals. at is the whitespace after the token before the entry.
inline const char* parse_common_entry(const char* at, std::int32_t& id, double& value) {
    if (const char* q = parse_entry_shape<6, 6>(at, id, value)) return q;
    if (const char* q = parse_entry_shape<6, 5>(at, id, value)) return q;
    if (const char* q = parse_entry_shape<5, 6>(at, id, value)) return q;
    return parse_entry_shape<5, 5>(at, id, value);
}

// A plain count of at most MAX_ENTRIES entries at text (most are one
// digit): returns its end, or null.
inline const char* parse_count(const char* text, std::int32_t& count) {
    if (is_digit(static_cast<unsigned char>(text[0])) && space_at(text + 1)) {
        count = text[0] - '0';
        return text + 1;
    }
    const char* end = parse_plain_int(text, count);
    return end && count <= MAX_ENTRIES ? end : nullptr;
}

// One plain point into the store: its count and entries. Returns the end of
// its last token, or null when any token is not plain (nothing is wrong
// then; the caller leaves the point to the token-by-token path).
inline const char* parse_plain_point(const char* q, const char* end, frame_store& store, int p) {
    std::int32_t count;
    q = parse_count(skip_spaces(q), count);
    if (!q) return nullptr;
    for (int l = 1; l <= count; ++l) {
        std::int32_t id;
        double value;
        // q is the whitespace after the token before; one byte of it is usual.
        const char* after = parse_common_entry(q, id, value);
        if (!after) {
            const char* const token = skip_spaces(q);
            if (token != q + 1) after = parse_common_entry(token - 1, id, value);
            if (!after) {
                q = parse_plain_int(token, id);
                if (!q) return nullptr;
                after = parse_plain_real(q, end, value);
                if (!after) return nullptr;
            }
        }
        q = after;
        store.set_entry(static_cast<std::size_t>(p), l, id, value);
    }
    store.set_count(static_cast<std::size_t>(p), count);
    return q;
}

// Bit i set where byte i of the 64 at p is a token byte for the structure
// walk: anything but 0x00 to 0x20. (Control bytes count as separators here;
// the parse that follows checks every byte exactly.)
inline std::uint64_t token_byte_mask(const char* p) {
    const __m128i blank = _mm_set1_epi8(0x20);
    const __m128i zero = _mm_setzero_si128();
    std::uint64_t mask = 0;
    for (int part = 0; part < 4; ++part) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * part));
        const __m128i token = _mm_or_si128(_mm_cmpgt_epi8(x, blank), _mm_cmplt_epi8(x, zero));
        mask |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(token))) << (16 * part);
    }
    return mask;
}

// Segments of points parsed in parallel. Segment s holds the points from
// first_point[s] up to first_point[s + 1] and must end right before the
// token at start[s + 1]; with open_end, the last one holds the frame's last
// points and may end anywhere.
struct segment_job {
    const char* start[MAX_SEGMENTS + 1];
    int first_point[MAX_SEGMENTS + 1];
    bool parsed[MAX_SEGMENTS];
    const char* finish[MAX_SEGMENTS];  // where each parse ended
    int count;
    bool open_end;
    const char* end;
    frame_store* store;
};

void parse_segment(void* context, int s) {
    segment_job& job = *static_cast<segment_job*>(context);
    const char* q = job.start[s];
    for (int p = job.first_point[s]; q && p < job.first_point[s + 1]; ++p) q = parse_plain_point(q, job.end, *job.store, p);
    job.finish[s] = q;
    job.parsed[s] = q && ((job.open_end && s == job.count - 1) || skip_spaces(q) == job.start[s + 1]);
}

// Whether a byte belongs to a token for the structure walk (see token_byte_mask).
inline bool token_byte(const char* p) { return static_cast<unsigned char>(*p) > 0x20; }

// The first token at or after q, or null when there is none before limit.
inline const char* next_token(const char* q, const char* limit) {
    while (q < limit && !token_byte(q)) ++q;
    return q < limit ? q : nullptr;
}

// The start of the k-th token after the one that starts at q (k >= 1), or
// null when it does not start before limit. Looks at 64 bytes at a time.
inline const char* skip_tokens(const char* q, std::uint32_t k, const char* limit) {
    std::uint64_t token = token_byte_mask(q);
    std::uint64_t starts = token & ~((token << 1) | 1);  // q's own token is not one of them
    for (;;) {
        while (starts == 0) {
            const std::uint64_t carry = token >> 63;
            q += 64;
            if (q >= limit) return nullptr;
            token = token_byte_mask(q);
            starts = token & ~((token << 1) | carry);
        }
        if (--k == 0) break;
        starts &= starts - 1;
    }
    const char* t = q + __builtin_ctzll(starts);
    return t < limit ? t : nullptr;
}

// A walk over the counts: from a count, read it and skip that point's
// tokens to the next count, reading nothing else.
struct count_walk {
    const char* first;       // the count it began at; null for no walk
    const char* last_count;  // the last count it took
    const char* landed;      // the token after its last point; null when that is not in view
    int points;              // counts taken
    bool stopped;            // landed on a token that is not a plain count
};

// Takes counts from the one at `from` while they start before `until`, at
// most max_points of them.
count_walk walk_counts(const char* from, const char* until, const char* limit, int max_points) {
    count_walk w{from, from, from, 0, false};
    const char* q = from;
    while (q && q < until && w.points < max_points) {
        std::int32_t count;
        if (!parse_count(q, count)) {
            w.stopped = true;
            break;
        }
        w.last_count = q;
        ++w.points;
        q = skip_tokens(q, 2 * static_cast<std::uint32_t>(std::max(count, 0)) + 1, limit);
    }
    w.landed = q;
    return w;
}

// The first pass of a parallel read: the window is cut into chunks at
// arbitrary bytes and each chunk counts its line feeds (in line mode, the
// pieces just read come with theirs). Frame files are usually written one
// point per line, and then that is all it takes: the line feeds give every
// point's number and where the segments start.
// Otherwise each chunk also walks its own counts from a token it takes to
// be one: the first token of its first line (the window's first token for
// chunk 0). That guess is confirmed when the walk before it, itself
// confirmed, lands on that very token; a chunk whose guess is not is
// walked again from where that walk landed. Either way the parse checks
// that each segment ends where the next begins, so a wrong guess costs
// time, never a wrong point.
constexpr int TOKEN_CHUNKS = 64;
// Line mode also takes each piece read for the window as a chunk, with the
// line feeds its read counted (see read_piece).
constexpr int MAX_READ_PIECES = 64;
constexpr int MAX_CHUNKS = TOKEN_CHUNKS + MAX_READ_PIECES;
static_assert(MAX_CHUNKS <= MAX_SEGMENTS);

struct chunk_job {
    int count;  // chunks in the window
    const char* chunk_start[MAX_CHUNKS + 1];
    const char* limit;  // nothing at or after it is looked at
    bool walk;          // walk the counts, not only the lines
    int points;         // points in a frame
    std::uint64_t line_feeds[MAX_CHUNKS];
    const char* first_line_feed[MAX_CHUNKS];  // null when the chunk has none
    const char* last_line_feed[MAX_CHUNKS];
    count_walk walk_of[MAX_CHUNKS];
};

void scan_chunk(void* context, int c) {
    chunk_job& job = *static_cast<chunk_job*>(context);
    const char* const first = job.chunk_start[c];
    const char* const last = job.chunk_start[c + 1];
    const std::size_t bytes = static_cast<std::size_t>(last - first);
    job.line_feeds[c] = count_line_feeds(first, bytes);
    job.first_line_feed[c] = static_cast<const char*>(std::memchr(first, '\n', bytes));
    job.last_line_feed[c] = static_cast<const char*>(memrchr(first, '\n', bytes));
    if (!job.walk) return;
    const char* guess = first;
    if (c > 0) guess = job.first_line_feed[c] ? job.first_line_feed[c] + 1 : last;
    guess = next_token(guess, last);
    job.walk_of[c] = guess ? walk_counts(guess, last, job.limit, job.points) : count_walk{};
}

// Cuts the window's points into segments at line starts, taking every line
// for one point: a segment begins after the first line feed of each chunk.
// The points run from `at`, point `first`, which lies in chunk 0. Returns
// the points taken: up to the window's last line start (boundary, where
// the next point begins), or the whole frame (then job.open_end is set and
// the last segment ends the frame).
int cut_at_lines(const chunk_job& chunks, const char* at, int first, segment_job& job, const char*& boundary) {
    job.count = 0;
    job.open_end = false;
    if (at >= chunks.chunk_start[1]) return first;
    job.start[0] = at;
    job.first_point[0] = first;
    job.count = 1;
    // Line feeds from `at` to the end of the chunks seen so far.
    std::uint64_t lines = chunks.line_feeds[0] -
        count_line_feeds(chunks.chunk_start[0], static_cast<std::size_t>(at - chunks.chunk_start[0]));
    const char* last_line_feed = lines > 0 ? chunks.last_line_feed[0] : nullptr;
    const std::uint64_t frame_rest = static_cast<std::uint64_t>(chunks.points - first);
    for (int c = 1; c < chunks.count && lines < frame_rest; ++c) {
        if (!chunks.first_line_feed[c]) continue;
        // The line after this chunk's first line feed begins point first + lines + 1.
        if (lines + 1 < frame_rest) {
            job.start[job.count] = skip_spaces(chunks.first_line_feed[c] + 1);
            job.first_point[job.count] = first + static_cast<int>(lines + 1);
            ++job.count;
        }
        lines += chunks.line_feeds[c];
        last_line_feed = chunks.last_line_feed[c];
    }
    if (lines >= frame_rest) {
        job.open_end = true;  // the frame's last point lies before the last line feed seen
        boundary = nullptr;
        return chunks.points;
    }
    if (!last_line_feed) {
        job.count = 0;
        return first;
    }
    boundary = skip_spaces(last_line_feed + 1);
    // A segment from the window's last line start waits for the next window.
    while (job.count > 0 && job.start[job.count - 1] >= boundary) --job.count;
    return first + static_cast<int>(lines);
}

// Cuts the window's points into segments by the chunks' walks, each one
// confirmed or done again from where the walk before it landed. Returns
// the points taken; boundary is where the next point begins.
int cut_at_walks(const chunk_job& chunks, const char* at, int first, segment_job& job, const char*& boundary) {
    int p = first;
    int taken = first;  // points whose end has been seen
    boundary = at;
    job.count = 0;
    for (int c = 0; c < chunks.count; ++c) {
        if (at >= chunks.chunk_start[c + 1]) continue;  // a point's tokens span the chunk
        count_walk w = chunks.walk_of[c];
        if (w.first != at || w.stopped || !w.landed || p + w.points > chunks.points)
            w = walk_counts(at, chunks.chunk_start[c + 1], chunks.limit, chunks.points - p);
        if (w.points > 0) {
            job.start[job.count] = at;
            job.first_point[job.count] = p;
            ++job.count;
        }
        p += w.points;
        if (!w.landed) {  // the last point's end is not in view
            taken = p - 1;
            boundary = w.last_count;
            break;
        }
        taken = p;
        boundary = at = w.landed;
        if (w.stopped || p == chunks.points) break;
    }
    while (job.count > 0 && job.first_point[job.count - 1] >= taken) --job.count;
    return taken;
}

chunk_job the_chunk_job;

segment_job the_segment_job;

locale_t c_locale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

// Converts the text of a real already checked against the token syntax
// (no leading '+'). Out-of-range values go through strtod for its
// overflow to infinity and gradual underflow.
double convert_real(const std::string& text) {
    double value = 0.0;
    const char* first = text.data();
    const char* last = first + text.size();
    auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec == std::errc() && ptr == last) return value;
    return strtod_l(text.c_str(), nullptr, c_locale());
}

}  // namespace

frame_stream::frame_stream() = default;
frame_stream::~frame_stream() { close(); }

bool frame_stream::open(const std::string& path, std::string& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open '" + path + "': " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        error = "cannot open '" + path + "': " + std::strerror(EISDIR);
        return false;
    }
    input_source source;
    if (!open_decompressed(fd, path, source, error)) return false;
    attach(source.fd, path);
    decompression_ = std::move(source.decompressor);
    if (!source.taken.empty()) preload(source.taken);
    return true;
}

void frame_stream::attach(int fd, const std::string& display_name) {
    close();
    fd_ = fd;
    name_ = display_name;
    // Not cleared: only what has been read is ever looked at.
    if (!storage_) storage_ = std::make_unique_for_overwrite<char[]>(BUFFER_CAPACITY + BUFFER_PADDING);
    buf_ = pos_ = end_ = storage_.get();
    mark_end();
    source_done_ = eof_indicator_ = pipe_paused_ = false;
    buf_offset_ = read_offset_ = lines_read_ = line_start_before_buf_ = 0;
    frame_number_ = 0;
    lines_hold_points_ = true;
    slots_fit_ = true;
    point_bytes_ = DEFAULT_POINT_BYTES;
    parallel_points_ = 0;
    read_errno_ = 0;
    source_error_.clear();
    token_start_ = nullptr;
    error_.clear();
    struct stat st;
    const bool stat_ok = fstat(fd, &st) == 0;
    file_size_ = stat_ok && S_ISREG(st.st_mode) ? st.st_size : -1;
#ifdef F_SETPIPE_SZ
    // A larger pipe lets the writer run ahead: fewer, larger reads.
    if (stat_ok && S_ISFIFO(st.st_mode)) fcntl(fd, F_SETPIPE_SZ, static_cast<int>(PIPE_BUFFER));
#endif
    if (file_size_ >= 0) {
        const off_t at = lseek(fd, 0, SEEK_CUR);  // a descriptor handed over may be part-way in
        read_offset_ = at > 0 ? static_cast<std::uint64_t>(at) : 0;
    }
#ifdef POSIX_FADV_SEQUENTIAL
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

void frame_stream::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    decompression_.reset();  // after the close, which ends its thread's writes
}

void frame_stream::preload(const std::string& bytes) {
    char* fresh = end_;
    std::memcpy(fresh, bytes.data(), bytes.size());
    end_ += bytes.size();
    read_offset_ += bytes.size();
    std::uint64_t line_feeds;
    if (const char* stop = scan_read_bytes(fresh, bytes.size(), line_feeds)) {
        end_ = const_cast<char*>(stop);
        source_done_ = true;
    }
    lines_read_ += line_feeds;
    mark_end();
}

std::string frame_stream::read_error_text() const {
    if (!source_error_.empty()) return source_error_;
    return name_ + ": read error: " + std::strerror(read_errno_);
}

void frame_stream::mark_end() {
    std::memset(end_, SENTINEL, BUFFER_PADDING);
}

std::uint64_t frame_stream::bytes_consumed() const {
    return buf_offset_ + static_cast<std::uint64_t>(pos_ - buf_);
}

void frame_stream::compact() {
    char* keep = pos_;
    if (token_start_ && token_start_ < keep && static_cast<std::size_t>(end_ - token_start_) < READ_CHUNK / 2)
        keep = token_start_;
    const std::size_t dropped = static_cast<std::size_t>(keep - buf_);
    if (dropped == 0) return;
    // Where the line of the first byte kept begins, if before the buffer.
    if (const void* last_lf = memrchr(buf_, '\n', dropped))
        line_start_before_buf_ = offset_of(static_cast<const char*>(last_lf)) + 1;
    const std::size_t kept = static_cast<std::size_t>(end_ - keep);
    std::memmove(buf_, keep, kept);
    buf_offset_ += dropped;
    pos_ -= dropped;
    if (token_start_) token_start_ = token_start_ >= keep ? token_start_ - dropped : nullptr;
    end_ = buf_ + kept;
    mark_end();
}

bool frame_stream::fill() {
    if (source_done_) return false;
    // A regular file is read a piece at a time into the front of the buffer,
    // which then stays in cache for the copy, the scan and the parse.
    const std::size_t piece = file_size_ >= 0 ? READ_PIECE : READ_CHUNK;
    if (static_cast<std::size_t>(buf_ + BUFFER_CAPACITY - end_) < READ_CHUNK ||
        (file_size_ >= 0 && static_cast<std::size_t>(pos_ - buf_) >= piece))
        compact();
    const std::size_t room = std::min(piece, static_cast<std::size_t>(buf_ + BUFFER_CAPACITY - end_));
    if (room == 0) return false;  // the buffer is full of unread data
    ssize_t got;
    do {
        // A regular file is read at an offset of our own, as fill_parallel does.
        got = file_size_ >= 0 ? ::pread(fd_, end_, room, static_cast<off_t>(read_offset_)) : ::read(fd_, end_, room);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        if (got < 0)
            read_errno_ = errno;
        else if (decompression_ && !decompression_->finish(source_error_))
            read_errno_ = EIO;  // the data end where the compressed stream went wrong
        source_done_ = true;
        return false;
    }
    read_offset_ += static_cast<std::uint64_t>(got);
    pipe_paused_ = false;
    char* fresh = end_;
    end_ += got;
    std::uint64_t line_feeds;
    if (const char* stop = scan_read_bytes(fresh, static_cast<std::size_t>(got), line_feeds)) {
        end_ = const_cast<char*>(stop);
        source_done_ = true;
    }
    lines_read_ += line_feeds;
    mark_end();
    return end_ > fresh;
}

namespace {

// Reads [offset, offset + n) to dest; the bytes read (fewer at the end of
// the file); false after a read error.
bool read_at(int fd, char* dest, std::size_t n, std::uint64_t offset, std::size_t& got) {
    got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, dest + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// Pieces of a parallel read: each is read with pread at its own offset and
// searched for the byte that ends the data.
struct read_job {
    int fd;
    char* dest;
    std::uint64_t offset;
    std::size_t piece;  // bytes per piece (the last may have fewer)
    std::size_t total;
    std::size_t got[MAX_READ_PIECES];
    const char* stop[MAX_READ_PIECES];  // the first DATA_END_BYTE read, or null
    std::uint64_t line_feeds[MAX_READ_PIECES];  // before the stop
    const char* first_line_feed[MAX_READ_PIECES];  // before the stop; null if none
    const char* last_line_feed[MAX_READ_PIECES];
    int pieces;  // pieces read by the last fill_parallel (0: it read nothing)
};

read_job the_read_job;

void read_piece(void* context, int i) {
    read_job& job = *static_cast<read_job*>(context);
    const std::size_t first = job.piece * static_cast<std::size_t>(i);
    const std::size_t length = std::min(job.piece, job.total - first);
    // A read error ends the data here; the next fill() meets it again.
    std::size_t got = 0;
    read_at(job.fd, job.dest + first, length, job.offset + first, got);
    job.got[i] = got;
    job.stop[i] = scan_read_bytes(job.dest + first, got, job.line_feeds[i]);
    const std::size_t valid = job.stop[i] ? static_cast<std::size_t>(job.stop[i] - (job.dest + first)) : got;
    job.first_line_feed[i] = static_cast<const char*>(std::memchr(job.dest + first, '\n', valid));
    job.last_line_feed[i] = static_cast<const char*>(memrchr(job.dest + first, '\n', valid));
}

// Bytes from before the pieces of a window up to this many are scanned
// with its first piece as one chunk; more are split into TOKEN_CHUNKS.
constexpr std::size_t MIN_SPLIT_BYTES = READ_PIECE;

// Line counts of [start, stop), a piece's bytes cut short at stop.
void count_piece_part(const read_job& job, int i, const char* start, const char* stop, const char* piece_end,
                      chunk_job& chunks, int c) {
    if (stop == piece_end) {
        chunks.line_feeds[c] = job.line_feeds[i];
        chunks.first_line_feed[c] = job.first_line_feed[i];
        chunks.last_line_feed[c] = job.last_line_feed[i];
        return;
    }
    chunks.line_feeds[c] = job.line_feeds[i] - count_line_feeds(stop, static_cast<std::size_t>(piece_end - stop));
    chunks.first_line_feed[c] = job.first_line_feed[i] && job.first_line_feed[i] < stop ? job.first_line_feed[i] : nullptr;
    chunks.last_line_feed[c] = static_cast<const char*>(memrchr(start, '\n', static_cast<std::size_t>(stop - start)));
}

// Cuts [from, limit) into chunks. Without pieces, into TOKEN_CHUNKS chunks
// that are all to be scanned. With the pieces of the read that brought the
// window's newer bytes (up to data_end), the bytes before them come first,
// to be scanned, and then each piece, whose line feeds its read counted.
// Returns how many chunks, from the first, are to be scanned.
int set_chunks(chunk_job& chunks, const char* from, const char* limit, const read_job* pieces, const char* data_end) {
    const char* scan_end = pieces ? std::min<const char*>(pieces->dest, limit) : limit;
    int first_piece = 0;
    if (pieces && static_cast<std::size_t>(scan_end - from) < MIN_SPLIT_BYTES) {
        scan_end = std::min<const char*>({pieces->dest + pieces->piece, data_end, limit});
        first_piece = 1;
    }
    const std::size_t bytes = static_cast<std::size_t>(scan_end - from);
    const int split = !pieces || bytes >= MIN_SPLIT_BYTES ? TOKEN_CHUNKS : 1;
    int count = 0;
    for (int c = 0; c < split; ++c) chunks.chunk_start[count++] = from + bytes * static_cast<std::size_t>(c) / static_cast<std::size_t>(split);
    const int scanned = count;
    for (int i = first_piece; pieces && i < pieces->pieces; ++i) {
        const char* const start = pieces->dest + pieces->piece * static_cast<std::size_t>(i);
        if (start >= limit || start >= data_end) break;
        const char* const piece_end = std::min(start + pieces->piece, data_end);
        chunks.chunk_start[count] = start;
        count_piece_part(*pieces, i, start, std::min(piece_end, limit), piece_end, chunks, count);
        ++count;
    }
    chunks.chunk_start[count] = limit;
    chunks.count = count;
    return scanned;
}

// Reading and parsing a file written a point per line in one pass on the
// pool: each task reads one piece into its thread's slot and parses the
// points whose lines start in it, while the piece is in that core's cache;
// the thread's next piece goes to the same slot, which so stays in cache.
// A slot holds the byte before its piece (whether a line starts with the
// piece) and POINT_WINDOW bytes after it (where its last point ends). The
// tasks pass on, in order, how many lines start before each piece, which
// numbers the points; each piece's parse must end where the next piece's
// first line begins, as with the segments above.
constexpr std::size_t SLOT_TAIL = POINT_WINDOW;
constexpr std::size_t SLOT_BYTES = 1 + READ_PIECE + SLOT_TAIL + BUFFER_PADDING;
constexpr int MAX_SLOTS = static_cast<int>(BUFFER_CAPACITY / SLOT_BYTES);  // one per thread
constexpr int MAX_SLOT_PIECES = 128;
// Slots serve up to this many threads. With more, the hand-overs from task
// to task stall whenever one thread is held up (on a shared machine whose
// cores are taken away now and then, runs on 16 threads took twice as
// long), while the windows below keep up with the file there anyway.
constexpr int MAX_SLOT_THREADS = 8;
static_assert(MAX_SLOT_THREADS <= MAX_SLOTS);

struct slot_job {
    int fd;
    char* slots;                // the stream's buffer, unused meanwhile
    std::uint64_t first_offset; // where the first point's count starts: piece 0 begins there
    int first_point;
    int points;                 // points in a frame
    frame_store* store;
    std::uint32_t number;       // tells this job's hand-overs from the last job's
    std::atomic<int> slots_taken;
    // From each task, for the next and for the caller:
    std::atomic<std::uint32_t> passed_on[MAX_SLOT_PIECES];  // number: the totals before piece i + 1 are set
    int lines_before[MAX_SLOT_PIECES + 1];                  // line starts before each piece
    std::uint64_t line_feeds_before[MAX_SLOT_PIECES + 1];   // line feeds before each piece
    bool parsed[MAX_SLOT_PIECES];      // its points parsed, ending where the next piece's first line begins
    bool frame_ends[MAX_SLOT_PIECES];  // the frame's last point is among them
    // parsed: where the next point's line begins; frame_ends: where the last point ends.
    std::uint64_t end_offset[MAX_SLOT_PIECES];
    // frame_ends: line feeds in the piece before end_offset, and where the
    // last point's line begins (0 when before the piece).
    std::uint64_t end_line_feeds[MAX_SLOT_PIECES];
    std::uint64_t end_line_start[MAX_SLOT_PIECES];
};

slot_job the_slot_job;

// The slot of the calling thread in this job.
char* thread_slot(slot_job& job) {
    thread_local std::uint32_t job_seen = 0;
    thread_local int slot = 0;
    if (job_seen != job.number) {
        job_seen = job.number;
        slot = job.slots_taken.fetch_add(1, std::memory_order_relaxed);
    }
    return job.slots + SLOT_BYTES * static_cast<std::size_t>(slot);
}

// Waits for the task before to pass on its totals (it was handed out
// earlier and waits for nothing later, so it always comes).
void wait_for_totals(const slot_job& job, int i) {
    for (int spins = 0; job.passed_on[i].load(std::memory_order_acquire) != job.number; ++spins) {
        _mm_pause();
        if (spins % 1024 == 1023) std::this_thread::yield();
    }
}

void read_and_parse_piece(void* context, int i) {
    slot_job& job = *static_cast<slot_job*>(context);
    char* const slot = thread_slot(job);
    char* const piece = slot + 1;
    const std::uint64_t offset = job.first_offset + READ_PIECE * static_cast<std::size_t>(i);
    auto offset_in_slot = [&](const char* at) { return offset + static_cast<std::uint64_t>(at - piece); };
    // The byte before piece 0 does not matter: its first line is its start.
    std::size_t got = 0;
    const bool read_ok = i == 0 ? read_at(job.fd, piece, READ_PIECE + SLOT_TAIL, offset, got)
                                : read_at(job.fd, slot, 1 + READ_PIECE + SLOT_TAIL, offset - 1, got);
    char* const data_end = i == 0 ? piece + got : slot + got;
    std::memset(data_end, SENTINEL, BUFFER_PADDING);
    const char* const piece_end = std::max<const char*>(piece, std::min<const char*>(data_end, piece + READ_PIECE));
    std::uint64_t line_feeds = 0;
    const bool whole = read_ok && !scan_read_bytes(piece, static_cast<std::size_t>(piece_end - piece), line_feeds);
    // Line starts in the piece: its start for piece 0, else after a line feed
    // from the byte before the piece up to the piece's last byte but one.
    int lines = 0;
    const char* first_line = nullptr;
    if (piece_end > piece) {
        lines = static_cast<int>(line_feeds) - (piece_end[-1] == '\n');
        if (i == 0) {
            first_line = piece;
            ++lines;
        } else {
            if (slot[0] == '\n') ++lines;
            const auto* lf = static_cast<const char*>(std::memchr(slot, '\n', static_cast<std::size_t>(piece_end - 1 - slot)));
            first_line = lf ? lf + 1 : nullptr;
        }
    }
    if (i > 0) wait_for_totals(job, i - 1);
    job.lines_before[i + 1] = job.lines_before[i] + lines;
    job.line_feeds_before[i + 1] = job.line_feeds_before[i] + line_feeds;
    job.passed_on[i].store(job.number, std::memory_order_release);

    job.parsed[i] = false;
    job.frame_ends[i] = false;
    const int first = job.first_point + job.lines_before[i];
    if (first >= job.points) {  // past the frame's end: nothing to parse
        job.parsed[i] = true;
        return;
    }
    if (!whole || !first_line) return;
    const int last = std::min(first + lines, job.points);
    const char* q = first_line;
    for (int p = first; q && p < last; ++p) q = parse_plain_point(q, data_end, *job.store, p);
    if (!q) return;
    if (last == job.points) {
        job.frame_ends[i] = job.parsed[i] = true;
        job.end_offset[i] = offset_in_slot(q);
        job.end_line_feeds[i] = count_line_feeds(piece, static_cast<std::size_t>(q - piece));
        // The last point's line began in this piece (or, for piece 0, perhaps before it).
        const char* const search_from = i == 0 ? piece : slot;
        const void* lf = memrchr(search_from, '\n', static_cast<std::size_t>(q - search_from));
        job.end_line_start[i] = lf ? offset_in_slot(static_cast<const char*>(lf)) + 1 : 0;
        return;
    }
    // The next piece's first line, from the piece's last byte on.
    const auto* lf = static_cast<const char*>(std::memchr(piece_end - 1, '\n', static_cast<std::size_t>(data_end - (piece_end - 1))));
    if (!lf) return;
    job.parsed[i] = skip_spaces(q) == skip_spaces(lf + 1);
    job.end_offset[i] = offset_in_slot(lf + 1);
}

}  // namespace

// Whether the points from here on can be read in slots: a regular file
// read a point per line so far, on a few threads.
bool frame_stream::slots_apply() const {
    return file_size_ >= 0 && lines_hold_points_ && slots_fit_ && !source_done_ &&
           shared_pool().threads() <= MAX_SLOT_THREADS;
}

// Reads and parses the points from p on in slots (see slot_job), job after
// job while every piece parses, up to the frame's end. Afterwards the buffer
// is empty at the file offset where the next point begins (or the frame
// ends), with the line count of the data before it, so the token-by-token
// path goes on from there as if it had read everything before. Returns the
// next point to read.
int frame_stream::read_points_in_slots(int p) {
    for (;;) {
        const char* const first = skip_spaces(pos_);
        if (first >= end_ || points_ - p < MIN_PARALLEL_POINTS) return p;
        slot_job& job = the_slot_job;
        // Offsets in the job are the file's; the stream's count from where it was attached.
        const std::uint64_t stream_start = read_offset_ - offset_of(end_);
        job.fd = fd_;
        job.slots = buf_;
        job.first_offset = offset_of(first) + stream_start;
        job.first_point = p;
        job.points = points_;
        job.store = store_;
        ++job.number;
        job.slots_taken.store(0, std::memory_order_relaxed);
        job.lines_before[0] = 0;
        job.line_feeds_before[0] = 0;
        const std::uint64_t lines_at_first = lines_read_ - count_line_feeds(first, static_cast<std::size_t>(end_ - first));
        const void* lf_before = memrchr(buf_, '\n', static_cast<std::size_t>(first - buf_));
        const std::uint64_t line_start_at_first =
            (lf_before ? offset_of(static_cast<const char*>(lf_before)) + 1 : line_start_before_buf_) + stream_start;
        // Enough pieces for the rest of the frame, and two more.
        const std::uint64_t bytes = static_cast<std::uint64_t>(points_ - p) * point_bytes_;
        const int pieces = static_cast<int>(std::min<std::uint64_t>(MAX_SLOT_PIECES, bytes / READ_PIECE + 2));
        shared_pool().run(pieces, read_and_parse_piece, &job);

        int s = 0;
        while (s < pieces && job.parsed[s] && !job.frame_ends[s]) ++s;
        // Where the next point begins, and the line feeds before it.
        std::uint64_t next_offset = job.first_offset, line_feeds = 0, line_start = line_start_at_first;
        int done = p;
        if (s < pieces && job.parsed[s]) {  // the frame ends in piece s
            done = points_;
            next_offset = job.end_offset[s];
            line_feeds = job.line_feeds_before[s] + job.end_line_feeds[s];
            if (job.end_line_start[s] != 0) line_start = job.end_line_start[s];
        } else if (s > 0) {
            // Pieces before s parsed; the points of piece s begin where the last of them ended.
            done = p + job.lines_before[s];
            next_offset = job.end_offset[s - 1];
            line_start = next_offset;  // just after a line feed
            const std::uint64_t piece_s = job.first_offset + READ_PIECE * static_cast<std::size_t>(s);
            line_feeds = job.line_feeds_before[s] + (next_offset > piece_s);
        } else {
            slots_fit_ = false;  // the first piece did not parse: the data are left to the other paths
        }
        if (done > p) point_bytes_ = std::max<std::uint64_t>(1, (next_offset - job.first_offset) / static_cast<std::uint64_t>(done - p));
        // The slots took the buffer: it starts again, empty, at the next point.
        read_offset_ = next_offset;
        buf_offset_ = next_offset - stream_start;
        pos_ = end_ = buf_;
        token_start_ = nullptr;
        mark_end();
        lines_read_ = lines_at_first + line_feeds;
        line_start_before_buf_ = line_start - stream_start;
        parallel_points_ += static_cast<std::uint64_t>(done - p);
        // Another job only when every piece parsed and the frame goes on,
        // and the data do not end in what comes next.
        const bool go_on = s == pieces;
        p = done;
        if (!go_on || !fill() || source_done_) return p;
    }
}

// Equivalent to reading the same bytes with fill(): the data run up to the
// first piece that came back short, and end before any DATA_END_BYTE.
void frame_stream::fill_parallel(std::size_t n) {
    if (source_done_) return;
    if (static_cast<std::size_t>(buf_ + BUFFER_CAPACITY - end_) < n) compact();
    n = std::min(n, static_cast<std::size_t>(buf_ + BUFFER_CAPACITY - end_));
    if (n == 0) return;
    read_job& job = the_read_job;
    job.fd = fd_;
    job.dest = end_;
    job.offset = read_offset_;
    job.total = n;
    // Pieces small enough that the search behind each copy finds it in cache.
    const int pieces = static_cast<int>(std::clamp<std::size_t>(n / READ_PIECE, 1, MAX_READ_PIECES));
    job.piece = (n + static_cast<std::size_t>(pieces) - 1) / static_cast<std::size_t>(pieces);
    shared_pool().run(pieces, read_piece, &job);
    job.pieces = pieces;
    std::size_t valid = 0;
    for (int i = 0; i < pieces; ++i) {
        valid += job.got[i];
        lines_read_ += job.line_feeds[i];
        if (job.stop[i]) {
            valid = static_cast<std::size_t>(job.stop[i] - job.dest);
            source_done_ = true;
            break;
        }
        if (job.got[i] < std::min(job.piece, n - job.piece * static_cast<std::size_t>(i))) {
            // The end of the file, or a read error: the next fill() meets it again.
            break;
        }
    }
    read_offset_ += valid;
    end_ += valid;
    mark_end();
}

bool frame_stream::ensure(std::size_t n, int wait_ms) {
    const std::size_t unread = static_cast<std::size_t>(end_ - pos_);
    if (unread >= n) return true;
    // Make room for all that is asked at once, moving only the unread tail.
    if (static_cast<std::size_t>(buf_ + BUFFER_CAPACITY - end_) < n - unread) compact();
    while (static_cast<std::size_t>(end_ - pos_) < n) {
        // Look-ahead is a wish, not a need: from a pipe, take what is there
        // and wait (at most wait_ms) only when nothing is, so a frame is
        // processed as soon as it has arrived.
        if (end_ > pos_ && !more_data_ready(wait_ms)) return false;
        if (!fill()) return false;
    }
    return true;
}

bool frame_stream::more_data_ready(int wait_ms) {
    if (file_size_ >= 0) return true;  // a regular file never keeps us waiting
    // After one wait that came to nothing, wait no more until data come.
    pollfd ready{fd_, POLLIN, 0};
    const bool ready_now = poll(&ready, 1, pipe_paused_ ? 0 : wait_ms) > 0;
    if (ready_now)
        pipe_paused_ = false;
    else if (wait_ms > 0)
        pipe_paused_ = true;
    return ready_now;
}

int frame_stream::peek() {
    if (pos_ < end_) return static_cast<unsigned char>(*pos_);
    while (fill()) {
        if (pos_ < end_) return static_cast<unsigned char>(*pos_);
    }
    eof_indicator_ = true;
    return -1;
}

void frame_stream::skip_whitespace() {
    for (;;) {
        while (space_at(pos_)) ++pos_;
        if (pos_ < end_) return;
        if (peek() < 0) return;
    }
}

std::string frame_stream::position_of(const char* where) const {
    // The line feeds of all bytes read are counted as they come in.
    const std::uint64_t line = lines_read_ + 1 - count_line_feeds(where, static_cast<std::size_t>(end_ - where));
    const void* before = memrchr(buf_, '\n', static_cast<std::size_t>(where - buf_));
    const std::uint64_t line_start = before ? offset_of(static_cast<const char*>(before)) + 1 : line_start_before_buf_;
    return name_ + ":" + std::to_string(line) + ":" + std::to_string(offset_of(where) - line_start + 1);
}

std::string frame_stream::context() const {
    std::string text = "frame " + std::to_string(frame_number_);
    if (point_ >= 0) {
        const grid_size& g = store_->grid();
        const int i = point_ / (g.ny * g.nz), j = point_ / g.nz % g.ny, k = point_ % g.nz;
        text += ", point (" + std::to_string(i) + ", " + std::to_string(j) + ", " + std::to_string(k) + ")";
    }
    return text;
}

void frame_stream::fail_at(const char* where, const std::string& message) {
    error_ = position_of(where) + ": " + context() + ": " + message;
}

void frame_stream::fail_bad_token(const char* what) {
    const int c = peek();
    if (c < 0) {
        if (read_errno_ != 0) {
            error_ = read_error_text();
            return;
        }
        const int done = point_ < 0 ? 0 : point_;
        error_ = position_of(pos_) + ": frame " + std::to_string(frame_number_) +
                 " is incomplete: the data end after point " + std::to_string(done) + " of " +
                 std::to_string(points_);
        return;
    }
    fail_at(pos_, std::string("expected ") + what + ", found " + describe_byte(c));
}

// %d: optional sign, one or more digits; ends before the first non-digit.
bool frame_stream::read_int_exact(std::int32_t& out, const char* what) {
    skip_whitespace();
    token_start_ = pos_;
    bool negative = false;
    int c = peek();
    if (c == '+' || c == '-') {
        negative = c == '-';
        ++pos_;
        c = peek();
    }
    if (c < 0 || !is_digit(static_cast<unsigned char>(c))) {
        token_start_ = nullptr;
        fail_bad_token(what);
        return false;
    }
    std::uint64_t magnitude = 0;
    bool too_large = false;
    while (c >= 0 && is_digit(static_cast<unsigned char>(c))) {
        magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
        if (magnitude > (std::uint64_t{1} << 31)) {
            too_large = true;
            magnitude = std::uint64_t{1} << 32;
        }
        ++pos_;
        c = peek();
    }
    const std::uint64_t limit = negative ? (std::uint64_t{1} << 31) : (std::uint64_t{1} << 31) - 1;
    if (too_large || magnitude > limit) {
        const char* start = token_start_ ? token_start_ : pos_;
        token_start_ = nullptr;
        fail_at(start, "the number " + std::string(start, static_cast<const char*>(pos_)) + " does not fit in 32 bits");
        return false;
    }
    out = negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude))
                   : static_cast<std::int32_t>(magnitude);
    return true;
}

// %lf: optional sign, digits, optional '.' and digits (at least one digit in
// all), then an optional exponent. An exponent letter, and its sign, with no
// digit after them are consumed and leave the number as it was before them.
bool frame_stream::read_real_exact(double& out, const char* what) {
    skip_whitespace();
    token_.clear();
    int c = peek();
    if (c == '+' || c == '-') {
        if (c == '-') token_.push_back('-');
        ++pos_;
        c = peek();
    }
    int digits = 0;
    while (c >= 0 && is_digit(static_cast<unsigned char>(c))) {
        token_.push_back(static_cast<char>(c));
        ++digits;
        ++pos_;
        c = peek();
    }
    if (c == '.') {
        token_.push_back('.');
        ++pos_;
        c = peek();
        while (c >= 0 && is_digit(static_cast<unsigned char>(c))) {
            token_.push_back(static_cast<char>(c));
            ++digits;
            ++pos_;
            c = peek();
        }
    }
    if (digits == 0) {
        fail_bad_token(what);
        return false;
    }
    if (c == 'e' || c == 'E') {
        const std::size_t mantissa_length = token_.size();
        token_.push_back('e');
        ++pos_;
        c = peek();
        if (c == '+' || c == '-') {
            token_.push_back(static_cast<char>(c));
            ++pos_;
            c = peek();
        }
        bool exponent_digits = false;
        while (c >= 0 && is_digit(static_cast<unsigned char>(c))) {
            token_.push_back(static_cast<char>(c));
            exponent_digits = true;
            ++pos_;
            c = peek();
        }
        if (!exponent_digits) token_.resize(mantissa_length);
    }
    out = convert_real(token_);
    return true;
}

bool frame_stream::read_int(std::int32_t& out, const char* what) {
    if (fast_path_ && ensure(FAST_WINDOW)) {
        pos_ = const_cast<char*>(skip_spaces(pos_));
        if (const char* end = parse_plain_int(pos_, out)) {
            token_start_ = pos_;
            pos_ = const_cast<char*>(end);
            return true;
        }
    }
    return read_int_exact(out, what);
}

bool frame_stream::read_real(double& out, const char* what) {
    if (fast_path_ && ensure(FAST_WINDOW)) {
        if (const char* end = parse_plain_real(pos_, end_, out)) {
            pos_ = const_cast<char*>(end);
            return true;
        }
    }
    return read_real_exact(out, what);
}

bool frame_stream::read_point(int p) {
    point_ = p;
    std::int32_t count;
    if (!read_int(count, "an entry count")) return false;
    if (count > MAX_ENTRIES) {
        fail_at(token_start_ ? token_start_ : pos_,
                "entry count " + std::to_string(count) + " is above the limit of " + std::to_string(MAX_ENTRIES));
        return false;
    }
    store_->set_count(static_cast<std::size_t>(p), count);
    for (int l = 1; l <= count; ++l) {
        std::int32_t id;
        double value;
        if (!read_int(id, "an entry id") || !read_real(value, "an entry value")) return false;
        store_->set_entry(static_cast<std::size_t>(p), l, id, value);
    }
    return true;
}

// Reads whole points straight from the buffer while they are plain and well
// inside it; stops before the first point that is not (its start is left
// for read_point). Returns the next point to read.
int frame_stream::read_points_fast(int p) {
    if (!ensure(POINT_WINDOW)) return p;
    const char* q = pos_;
    const char* const limit = end_ - POINT_WINDOW;
    while (p < points_ && q <= limit) {
        const char* const after = parse_plain_point(q, end_, *store_, p);
        if (!after) break;
        q = after;
        ++p;
    }
    pos_ = const_cast<char*>(q);
    return p;
}

// Reads the plain points in a large window on the pool, in three passes:
// the chunks of the window count their lines unless their read did (and
// walk their counts when the lines are not points); the points are cut
// into segments; the segments are parsed (in parallel). A point is taken
// when the token after it has been seen. Points from the first segment
// that does not parse are left for the caller, which reads them token by
// token.
int frame_stream::read_points_parallel(int p) {
    if (slots_apply()) {
        const int done = read_points_in_slots(p);
        if (done > p) return done;
    }
    const std::size_t unread = static_cast<std::size_t>(end_ - pos_);
    the_read_job.pieces = 0;
    if (file_size_ >= 0 && unread < PARALLEL_WINDOW) fill_parallel(PARALLEL_WINDOW - unread);
    const std::uint64_t offset_before = buf_offset_;
    const char* const end_after_read = end_;
    // From a pipe, gather a window while the data keep coming: a pause of
    // PIPE_PAUSE_MS (between the frames of a running simulation, say) ends it.
    ensure(PARALLEL_WINDOW, PIPE_PAUSE_MS);
    if (end_ - pos_ < static_cast<std::ptrdiff_t>(2 * POINT_WINDOW)) return p;
    const char* const limit = end_ - POINT_WINDOW;
    chunk_job& chunks = the_chunk_job;
    chunks.limit = limit;
    chunks.walk = !lines_hold_points_;
    chunks.points = points_;
    // The pieces just read still describe the buffer unless it has moved or
    // grown since.
    const read_job& pieces = the_read_job;
    const bool pieces_hold = pieces.pieces > 0 && buf_offset_ == offset_before && end_ == end_after_read;
    const int scanned = set_chunks(chunks, pos_, limit, !chunks.walk && pieces_hold ? &pieces : nullptr, end_);
    shared_pool().run(scanned, scan_chunk, &chunks);

    segment_job& job = the_segment_job;
    job.end = end_;
    job.store = store_;
    job.count = 0;
    job.open_end = false;
    const int first = p;
    int taken = p;
    const char* boundary = nullptr;
    const char* at = next_token(pos_, limit);
    // Only whitespace may stand before the first count (the walk takes
    // control bytes for separators; the parse checks the rest).
    if (at && skip_spaces(pos_) == at)
        taken = chunks.walk ? cut_at_walks(chunks, at, first, job, boundary)
                            : cut_at_lines(chunks, at, first, job, boundary);
    if (!chunks.walk && at && (job.count == 0 || taken - first < MIN_PARALLEL_POINTS)) {
        // Too few lines to cut at: walk the counts, and keep walking if that
        // does better (otherwise the frame simply ends soon).
        lines_hold_points_ = false;
        const int done = read_points_parallel(first);
        if (done - first < MIN_PARALLEL_POINTS) lines_hold_points_ = true;
        return done;
    }
    if (job.count == 0 || taken - first < MIN_PARALLEL_POINTS) {
        parallel_resume_point_ = first + PARALLEL_BACKOFF_POINTS;
        return first;
    }
    job.start[job.count] = boundary;
    job.first_point[job.count] = taken;
    shared_pool().run(job.count, parse_segment, &job);
    for (int s = 0; s < job.count; ++s) {
        if (job.parsed[s]) continue;
        pos_ = const_cast<char*>(job.start[s]);
        if (!chunks.walk) {
            // The lines are not points here: walk the counts from now on.
            lines_hold_points_ = false;
            return read_points_parallel(job.first_point[s]);
        }
        parallel_resume_point_ = job.first_point[s] + PARALLEL_BACKOFF_POINTS;
        return job.first_point[s];
    }
    if (job.open_end) boundary = job.finish[job.count - 1];
    pos_ = const_cast<char*>(boundary);
    parallel_points_ += static_cast<std::uint64_t>(taken - first);
    return taken;
}

read_status read_frame(frame_stream& s, frame_store& store) {
    s.store_ = &store;
    s.points_ = static_cast<int>(store.points());
    ++s.frame_number_;
    s.point_ = -1;
    s.parallel_resume_point_ = 0;
    s.skip_whitespace();
    if (s.at_end()) {
        if (s.read_errno_ != 0) {
            s.error_ = s.read_error_text();
            return read_status::error;
        }
        return read_status::no_frame;
    }
    double time;
    if (!s.read_real(time, "a frame time")) return read_status::error;
    store.frame_time = time;

    for (int p = 0; p < s.points_; ++p) {
        if (s.fast_path_) {
            if (shared_pool().threads() > 1 && p >= s.parallel_resume_point_) p = s.read_points_parallel(p);
            p = s.read_points_fast(p);
        }
        if (p == s.points_) break;
        if (!s.read_point(p)) return read_status::error;
    }
    s.token_start_ = nullptr;
    s.point_ = -1;
    // The last pattern of a frame ends with a whitespace skip: this is where
    // a file that ends in whitespace meets the end of its data.
    s.skip_whitespace();
    if (s.at_end() && s.read_errno_ != 0) {
        s.error_ = s.read_error_text();
        return read_status::error;
    }
    return read_status::frame;
}
