// A window cut into pieces, each to begin at a point. Frame files are
// usually written one point per line; then a piece begins at its first line
// start, found by one memchr. Otherwise a walk over the counts (each count
// read, that point's tokens skipped, 64 bytes a step) finds the first point
// at or after each piece's first byte. Either way a piece's parse checks
// that it ends right where the next piece begins (parse.cpp).
#include "reading/reader_internal.h"

#include "core/worker_pool.h"
#include "reading/fast_tokens.h"

#include <algorithm>
#include <cstring>
#include <emmintrin.h>

using namespace reading_detail;

namespace {

// Bit i set where byte i of the 64 at p is a token byte for the walk:
// anything but 0x00 to 0x20. (Control bytes count as separators here; the
// parse that follows checks every byte exactly.)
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

// The start of the k-th token after the one that starts at q (k >= 1), or
// null when it does not start before limit.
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

// A count the walk can take: a plain one, or one with more digits (leading
// zeros), up to the store's limit and within what its count byte holds.
inline const char* walk_count(const char* q, std::int32_t& count, int max_count) {
    if (const char* end = parse_count(q, count)) return end;
    const char* end = parse_careful_int(q, count);
    return end && count <= max_count && count >= frame_store::MIN_BYTE_COUNT ? end : nullptr;
}

struct count_walk {
    const char* landed;      // the count after its last point; null when not in view
    const char* last_count;  // the last count it took
    int points;              // counts taken
};

// Takes counts from the one at `from` while they start before `until`, at
// most max_points of them.
count_walk walk_counts(const char* from, const char* until, const char* limit, int max_points, int max_count) {
    count_walk w{from, from, 0};
    const char* q = from;
    while (q && q < until && w.points < max_points) {
        std::int32_t count;
        if (!walk_count(q, count, max_count)) break;
        w.last_count = q;
        ++w.points;
        q = skip_tokens(q, 2 * static_cast<std::uint32_t>(std::max(count, 0)) + 1, limit);
    }
    w.landed = q;
    return w;
}

}  // namespace

// Whether the lines from `from` on hold a point each: the first points
// walked over cross as many line feeds as they are.
constexpr int PROBE_POINTS = 64;
constexpr std::size_t PROBE_BYTES = std::size_t{64} << 10;

bool reading_detail::lines_hold_points(const char* from, const char* limit, int max_count) {
    const char* const until = std::min(limit, from + PROBE_BYTES);
    const count_walk w = walk_counts(from, until, limit, PROBE_POINTS, max_count);
    if (!w.landed || w.points == 0) return true;  // nothing to tell: lines are the usual layout
    return count_line_feeds(from, static_cast<std::size_t>(w.landed - from)) == static_cast<std::uint64_t>(w.points);
}

// Pieces of [from, limit) by a walk over the counts, from point `point`:
// each begins at the first count at or after its share of the bytes, and
// holds the points the walk took. The last ends where the walk stopped: at
// the frame's end, before a count it cannot take, before a point whose end
// is not in view, or at limit when the data end there. Returns the pieces
// (0 when none begins in view).
int reader_state::cut_by_walk(const char* from, const char* limit, int point, bool data_end_in_view) {
    piece_job& job = *pieces_;
    const char* const first = next_token(from, limit);
    if (!first) return 0;
    const std::size_t bytes = static_cast<std::size_t>(limit - first);
    const int parts = static_cast<int>(piece_count(bytes, static_cast<std::size_t>(pool_->threads())));
    const std::size_t part = bytes / static_cast<std::size_t>(parts);
    int left = slab_end_ - point;
    int n = 0;
    const char* at = first;
    std::size_t next_point = static_cast<std::size_t>(point);
    for (int i = 1; i <= parts && left > 0; ++i) {
        const char* const until = i < parts ? first + part * static_cast<std::size_t>(i) : limit;
        const count_walk w = walk_counts(at, until, limit, left, store_->max_entries());
        if (w.points == 0) break;
        // A point whose end is not in view waits for the next window, unless
        // the data end here (the parse then tells what is wrong).
        const bool whole = w.landed || data_end_in_view;
        const int points = whole ? w.points : w.points - 1;
        const char* const stop = w.landed ? w.landed : data_end_in_view ? limit : w.last_count;
        if (points > 0) {
            piece& pc = job.pieces[n++];
            pc.begin = at;
            pc.stop = stop;
            pc.first_point = next_point;
            pc.expected = static_cast<std::size_t>(points);
        }
        next_point += static_cast<std::size_t>(points);
        left -= points;
        if (!w.landed || w.landed == at) break;
        at = w.landed;
        if (at >= limit) break;
    }
    return n;
}
