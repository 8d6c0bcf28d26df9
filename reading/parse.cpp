// The points of a window parsed in pieces on the pool. Each task parses
// one piece into the piece's own arena, knowing nothing of the others; the
// caller then takes the pieces in order while each one ends where the next
// begins, numbers their points, and has them put in the store, a page range
// a task. A piece that stops early (an unusual token, a frame's end, bad
// data) gives up only its own rest: the token-by-token path reads on from
// where it stopped, and the pieces after it are taken as they are once that
// path arrives exactly at the next one's first point.
#include "reading/reader_internal.h"

#include "core/worker_pool.h"
#include "reading/fast_tokens.h"

#include <algorithm>
#include <cstring>

using namespace reading_detail;

namespace reading_detail {

namespace {

template <class T>
void regrow(std::unique_ptr<T[]>& array, std::size_t kept, std::size_t room) {
    auto grown = std::make_unique_for_overwrite<T[]>(room);
    if (kept > 0) std::memcpy(grown.get(), array.get(), kept * sizeof(T));
    array = std::move(grown);
}

}  // namespace

void piece_arena::grow(std::size_t k) {
    if (k >= point_room) {
        const std::size_t room = std::max({2 * point_room, k + 1, std::size_t{4096}});
        regrow(counts, k, room);
        regrow(starts, k, room);
        regrow(ends, k, room);
        point_room = room;
    }
    if (entry_room - entries < MAX_ENTRIES) {
        const std::size_t room = std::max({2 * entry_room, entries + MAX_ENTRIES, std::size_t{16384}});
        regrow(ids, entries, room);
        regrow(values, entries, room);
        entry_room = room;
    }
}

template <class Sink>
const char* parse_careful_point(const char* q, const char* end, Sink& sink, std::size_t k) {
    std::int32_t count;
    q = parse_careful_int(q, count);
    // A count the store keeps aside is written by the calling thread alone.
    if (!q || count > MAX_ENTRIES || count < frame_store::MIN_BYTE_COUNT) return nullptr;
    sink.begin_point(k);
    for (int l = 1; l <= count; ++l) {
        std::int32_t id;
        double value;
        if (!(q = parse_careful_int(q, id))) return nullptr;
        if (!(q = parse_any_plain_real(skip_spaces(q), end, value))) return nullptr;
        sink.add_entry(l, id, value);
    }
    sink.end_point(k, count);
    return q;
}

template const char* parse_careful_point(const char*, const char*, piece_arena&, std::size_t);
template const char* parse_careful_point(const char*, const char*, frame_store::writer&, std::size_t);

}  // namespace reading_detail

namespace {

// Parses points from q on, while they begin before stop, at most max_points
// of them, into the sink as points first, first + 1, ...; where point k
// ends goes to ends[k] when ends is given. Returns where the next point
// begins (or where the one that could not be parsed does) and the points.
template <class Sink>
const char* parse_points(const char* q, const char* stop, const char* data_end, Sink& sink, std::size_t first,
                         std::size_t max_points, std::size_t& points, const char*& last_end,
                         piece_arena* sized) {
    entry_hint hint;
    std::size_t k = 0;
    const char* const begin = q;
    const char* end_of_last = q;  // in a register, not in the piece the caller reads
    while (q < stop && k < max_points) {
        if (sized) sized->make_room(k);
        const char* after = parse_plain_point(q, data_end, sink, static_cast<int>(first + k), hint);
        if (!after) after = parse_careful_point(q, data_end, sink, first + k);
        if (!after) break;
        if (sized) sized->ends[k] = static_cast<std::uint32_t>(after - begin);
        ++k;
        end_of_last = after;
        q = skip_spaces(after);
    }
    points = k;
    last_end = end_of_last;
    return q;
}

void parse_piece(void* context, int i) {
    piece_job& job = *static_cast<piece_job*>(context);
    piece& pc = job.pieces[i];
    std::size_t points = 0;
    const char* q;
    pc.direct = false;
    pc.last_end = pc.begin;
    // Once the frame has ended in a piece before, the rest is the next
    // frame's, to be parsed with it.
    if (job.frame_ended.load(std::memory_order_relaxed)) {
        pc.points = 0;
        pc.chained = false;
        return;
    }
    // A piece whose first point is known when it starts (the first, or one
    // whose predecessor has ended where it begins) goes to the store at
    // once; the others to their arenas, to be numbered and copied after.
    const std::size_t first = job.known_first[i].load(std::memory_order_acquire);
    pc.direct = first != UNKNOWN_POINT;
    if (pc.direct) {
        frame_store::writer& w = job.store->thread_writer();
        q = parse_points(pc.begin, pc.stop, job.data_end, w, first, job.points - first, points, pc.last_end,
                         static_cast<piece_arena*>(nullptr));
    } else {
        // The arena's cursors in this frame of the stack while the points are
        // parsed, not in memory that other tasks' pieces sit next to.
        piece_arena arena = std::move(pc.arena);
        arena.entries = 0;
        q = parse_points(pc.begin, pc.stop, job.data_end, arena, 0, job.points, points, pc.last_end, &arena);
        pc.arena = std::move(arena);
    }
    pc.points = static_cast<int>(points);
    pc.chained = q == pc.stop;
    if (pc.direct && first + points == job.points) job.frame_ended.store(true, std::memory_order_relaxed);
    if (pc.direct && pc.chained && i + 1 < job.count)
        job.known_first[i + 1].store(first + points, std::memory_order_release);
}

// Points [from, to) from the arenas of the pieces from i on.
void write_points(const piece_job& job, int i, std::size_t from, std::size_t to, frame_store::writer& w) {
    while (from < to) {
        while (from >= job.first_point[i + 1]) ++i;
        const piece_arena& arena = job.pieces[i].arena;
        const std::size_t first = job.first_point[i];
        const std::size_t end = std::min(to, job.first_point[i + 1]);
        for (std::size_t p = from; p < end; ++p) {
            const std::size_t k = p - first;
            const std::int32_t count = arena.counts[k];
            const std::int32_t* const ids = arena.ids.get() + arena.starts[k];
            const double* const values = arena.values.get() + arena.starts[k];
            w.begin_point(p);
            for (int l = 1; l <= count; ++l) w.add_entry(l, ids[l - 1], values[l - 1]);
            w.end_point(p, count);
        }
        from = end;
    }
}

void write_task(void* context, int t) {
    const piece_job& job = *static_cast<piece_job*>(context);
    write_points(job, job.first_piece, job.write_from[t], job.write_from[t + 1], job.store->thread_writer());
}

}  // namespace

// Puts the points of pieces first_piece to last_piece in the store (all of
// each but the last, last_points of that), the first of them point `point`.
// The points up to the first page start continue the caller's page and are
// written by its writer; every page after is begun by one task.
void reader_state::write_pieces(int first_piece, int last_piece, int last_points, int point) {
    piece_job& job = *pieces_;
    constexpr std::size_t page = frame_store::PAGE_POINTS;
    auto page_from = [](std::size_t p) { return (p + page - 1) / page * page; };
    const std::size_t from = static_cast<std::size_t>(point);
    const std::size_t to = job.first_point[last_piece] + static_cast<std::size_t>(last_points);
    job.first_point[last_piece + 1] = to;
    const std::size_t own = std::min(to, page_from(from));
    write_points(job, first_piece, from, own, *writer_);
    int writes = 0;
    job.write_from[writes++] = own;
    for (int i = first_piece + 1; i <= last_piece; ++i) {
        const std::size_t start = page_from(job.first_point[i]);
        if (start > job.write_from[writes - 1] && start < to) job.write_from[writes++] = start;
    }
    job.write_from[writes] = to;
    if (own == to) return;
    job.first_piece = first_piece;
    pool_->run(writes, write_task, &job);
}

// Takes the pieces from first_piece on, the first of which begins at point
// `point` (at pos_), while each ends where the next begins, up to the
// frame's end. Returns the next point to read, which then begins at pos_.
int reader_state::take_pieces(int first_piece, int point) {
    piece_job& job = *pieces_;
    const int left = points_ - point;
    int taken = 0, last = first_piece, last_points = 0;
    bool stopped = false;
    for (int i = first_piece; i < job.count; ++i) {
        const piece& pc = job.pieces[i];
        job.first_point[i] = static_cast<std::size_t>(point + taken);
        last = i;
        if (pc.points >= left - taken) {  // the frame ends in this piece
            last_points = left - taken;
            stopped = true;
            break;
        }
        last_points = pc.points;
        taken += pc.points;
        if (!pc.chained) {
            stopped = true;
            // Read on point by point; the pieces after wait for that to arrive at them.
            if (i + 1 < job.count) {
                pending_piece_ = i + 1;
                pending_buf_offset_ = buf_offset_;
            }
            break;
        }
    }
    const piece& end_piece = job.pieces[last];
    const int done = static_cast<int>(job.first_point[last]) - point + last_points;
    // The pieces that went to the store at once come first.
    int copied = first_piece;
    while (copied <= last && job.pieces[copied].direct) ++copied;
    if (copied <= last && job.first_point[copied] < static_cast<std::size_t>(point + done))
        write_pieces(copied, last, last_points, static_cast<int>(job.first_point[copied]));
    // Where the next point begins: after the last point taken, or at the
    // last piece's stop when every piece went to its end.
    if (!stopped)
        pos_ = const_cast<char*>(end_piece.stop);
    else
        pos_ = const_cast<char*>(last_points == 0          ? end_piece.begin
                                 : end_piece.direct ? end_piece.last_end
                                                    : end_piece.begin + end_piece.arena.ends[last_points - 1]);
    token_start_ = nullptr;
    parallel_points_ += static_cast<std::uint64_t>(done);
    return point + done;
}

// Pieces left waiting after one that stopped early are taken when the
// point-by-point reading has arrived exactly at the first of them, in the
// same buffer; once it has gone past, they are dropped.
int reader_state::take_pending(int point) {
    const piece& next = pieces_->pieces[pending_piece_];
    const char* const at = skip_spaces(pos_);
    if (buf_offset_ != pending_buf_offset_ || at > next.begin) {
        pending_piece_ = -1;
        return point;
    }
    if (at < next.begin) return point;
    const int first = pending_piece_;
    pending_piece_ = -1;
    pos_ = const_cast<char*>(at);
    return take_pieces(first, point);
}

// The bytes to have in view for the pieces from point p. From a regular
// file, once a window has shown how many bytes a point takes, enough for
// the rest of the frame and a little more: the bytes of the next frame
// would be parsed now and again with it.
std::size_t reader_state::parallel_window(int p) const {
    if (file_size_ < 0 || window_point_bytes_ == 0) return PARALLEL_WINDOW;
    const std::uint64_t rest = static_cast<std::uint64_t>(points_ - p) * window_point_bytes_;
    return static_cast<std::size_t>(std::min<std::uint64_t>(PARALLEL_WINDOW, rest + rest / 8 + 4 * POINT_WINDOW));
}

int reader_state::read_points_parallel(int p) {
    const std::size_t window = parallel_window(p);
    const std::size_t unread = static_cast<std::size_t>(end_ - pos_);
    if (file_size_ >= 0 && unread < window) fill_parallel(window - unread);
    // From a pipe, the window is what has arrived: nothing waits for bytes
    // the frame may not need.
    ensure(window);
    // Points near the end of what is in view may run on past it, unless the
    // data end there (the sentinel then stops every parse).
    const char* const limit = source_done_ ? end_ : end_ - POINT_WINDOW;
    if (limit - pos_ < static_cast<std::ptrdiff_t>(POINT_WINDOW)) return p;
    piece_job& job = *pieces_;
    job.data_end = end_;
    job.count = cut_pieces(pos_, limit, points_ - p);
    if (job.count == 0) return p;
    job.store = store_;
    job.points = static_cast<std::size_t>(points_);
    job.known_first[0].store(static_cast<std::size_t>(p), std::memory_order_relaxed);
    job.frame_ended.store(false, std::memory_order_relaxed);
    for (int i = 1; i < job.count; ++i) job.known_first[i].store(UNKNOWN_POINT, std::memory_order_relaxed);
    const char* const window_start = pos_;
    pool_->run(job.count, parse_piece, &job);
    const int done = take_pieces(0, p);
    if (done > p)
        window_point_bytes_ =
            std::max<std::uint64_t>(1, static_cast<std::uint64_t>(pos_ - window_start) / static_cast<std::uint64_t>(done - p));
    return done;
}
