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
#include <immintrin.h>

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

// The first point of [from, to) when lines hold points: the first token
// after a line feed at from - 1 or later; null when none is before limit.
const char* line_start_in(const char* from, const char* to, const char* limit) {
    if (to <= from) return nullptr;
    const auto* lf = static_cast<const char*>(std::memchr(from - 1, '\n', static_cast<std::size_t>(to - from)));
    return lf ? next_token(lf + 1, limit) : nullptr;
}

// Pauses before a task that waits for the window's last part sleeps: about
// the time a wake-up takes.
constexpr int READY_SPINS = 2000;

void read_part(piece_job& job, int i) {
    const std::size_t first = job.part * static_cast<std::size_t>(i);
    const std::size_t length = std::min(job.part, job.total - first);
    // A read error ends the data here; the next fill() meets it again.
    std::size_t got = 0;
    read_at(job.fd, job.dest + first, length, job.offset + first, got);
    job.got[i] = got;
    job.end_byte[i] = scan_read_bytes(job.dest + first, got, job.line_feeds[i]);
}

// Where the bytes read end: at the first part that came short or held the
// end byte.
const char* read_data_end(piece_job& job) {
    for (int i = 0; i < job.count; ++i) {
        const std::size_t first = job.part * static_cast<std::size_t>(i);
        if (job.end_byte[i]) {
            job.data_done = true;
            return job.end_byte[i];
        }
        if (job.got[i] < std::min(job.part, job.total - first)) {
            job.data_done = true;
            return job.dest + first + job.got[i];
        }
    }
    return job.dest + job.total;
}

// Reads part r if no task has taken it yet; the last part read marks the
// data's end and probes the layout.
void take_part(piece_job& job, int r) {
    if (job.part_taken[r].load(std::memory_order_relaxed) || job.part_taken[r].exchange(true, std::memory_order_relaxed))
        return;
    read_part(job, r);
    if (job.parts_read.fetch_add(1, std::memory_order_acq_rel) + 1 < job.count) return;
    const char* const data_end = read_data_end(job);
    std::memset(const_cast<char*>(data_end), SENTINEL, BUFFER_PADDING);
    job.data_end = data_end;
    const char* const limit = job.data_done ? data_end : data_end - POINT_WINDOW;
    const char* const first = job.first < limit ? next_token(job.first, limit) : nullptr;
    job.by_lines = first && lines_hold_points(first, limit);
    job.bytes_ready.store(true, std::memory_order_release);
    job.bytes_ready.notify_all();
}

// Reads part i, then, once every part is in (reading any that no task has
// taken rather than waiting for it), parses piece i: from the first line
// start in its part to the first in a later part.
void read_and_parse_piece(void* context, int i) {
    piece_job& job = *static_cast<piece_job*>(context);
    take_part(job, i);
    for (int r = 0; r < job.count; ++r) take_part(job, r);
    // Every part is being read by a task that is running, which waits for
    // nothing: a short spin, then sleep until the last one is in.
    for (int spins = 0; !job.bytes_ready.load(std::memory_order_acquire); ++spins) {
        if (spins < READY_SPINS) {
            _mm_pause();
        } else {
            job.bytes_ready.wait(false, std::memory_order_acquire);
        }
    }
    piece& pc = job.pieces[i];
    pc.points = 0;
    pc.chained = false;
    pc.direct = false;
    if (!job.by_lines) return;  // the caller cuts by a walk over the counts
    const char* const limit = job.data_done ? job.data_end : job.data_end - POINT_WINDOW;
    auto part_start = [&](int k) {
        return std::min(limit, k == 0 ? job.first : job.dest + job.part * static_cast<std::size_t>(k));
    };
    auto part_end = [&](int k) { return k + 1 < job.count ? part_start(k + 1) : limit; };
    pc.begin = i == 0 ? next_token(part_start(0), limit) : line_start_in(part_start(i), part_end(i), limit);
    const char* stop = nullptr;
    for (int k = i + 1; k < job.count && !stop; ++k) stop = line_start_in(part_start(k), part_end(k), limit);
    if (!stop && job.data_done) {
        stop = limit;
    } else if (!stop) {
        // The last line start in view.
        const char* const from = part_start(i);
        if (const void* lf = memrchr(from, '\n', static_cast<std::size_t>(limit - from))) {
            stop = next_token(static_cast<const char*>(lf) + 1, limit);
            if (!stop) stop = static_cast<const char*>(lf) + 1;
        }
    }
    if (!pc.begin || !stop || stop <= pc.begin) {
        // No point begins in this part: the piece holds none and passes the
        // chain on.
        pc.begin = pc.stop = pc.last_end = stop ? stop : limit;
        pc.chained = true;
        const std::size_t known = job.known_first[i].load(std::memory_order_acquire);
        pc.direct = known != UNKNOWN_POINT;
        if (pc.direct && i + 1 < job.count) job.known_first[i + 1].store(known, std::memory_order_release);
        return;
    }
    pc.stop = stop;
    parse_piece(context, i);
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

// Reads the next n bytes of a regular file in parts on the pool and parses
// each part's piece in the task that read it. Returns the next point to
// read, or -1 when the lines do not hold a point each (the bytes are then
// in the buffer for a cut by a walk).
int reader_state::read_and_parse(int p, std::size_t n) {
    if (static_cast<std::size_t>(end_ - buf_) + n > PARALLEL_WINDOW) compact();
    n = std::min(n, static_cast<std::size_t>(buf_ + BUFFER_CAPACITY - end_));
    if (n == 0) return -1;
    piece_job& job = *pieces_;
    // A part a thread, unless that makes parts too large for a core's
    // cache or too small for their fixed costs.
    const std::size_t threads = static_cast<std::size_t>(pool_->threads());
    std::size_t parts = std::max(threads, (n + MAX_PART_BYTES - 1) / MAX_PART_BYTES);
    parts = std::min({parts, n / MIN_PIECE_BYTES, static_cast<std::size_t>(MAX_PIECES)});
    parts = std::max<std::size_t>(parts, 1);
    job.part = (n + parts - 1) / parts;
    job.count = static_cast<int>((n + job.part - 1) / job.part);
    job.fd = fd_;
    job.dest = end_;
    job.offset = read_offset_;
    job.total = n;
    job.first = pos_;
    job.data_done = false;
    job.parts_read.store(0, std::memory_order_relaxed);
    job.bytes_ready.store(false, std::memory_order_relaxed);
    for (int i = 0; i < job.count; ++i) job.part_taken[i].store(false, std::memory_order_relaxed);
    job.store = store_;
    job.points = static_cast<std::size_t>(points_);
    job.known_first[0].store(static_cast<std::size_t>(p), std::memory_order_relaxed);
    for (int i = 1; i < job.count; ++i) job.known_first[i].store(UNKNOWN_POINT, std::memory_order_relaxed);
    job.frame_ended.store(false, std::memory_order_relaxed);
    pool_->run(job.count, read_and_parse_piece, &job);
    // The buffer holds what was read, as after fill_parallel.
    for (int i = 0; i < job.count; ++i) {
        lines_read_ += job.line_feeds[i];
        if (job.end_byte[i]) {
            source_done_ = true;
            break;
        }
        if (job.got[i] < std::min(job.part, n - job.part * static_cast<std::size_t>(i))) break;
    }
    const std::size_t valid = static_cast<std::size_t>(job.data_end - end_);
    read_offset_ += valid;
    end_ += valid;
    mark_end();
    if (!job.by_lines) return -1;
    const char* const window_start = pos_;
    const int done = take_pieces(0, p);
    if (done > p)
        window_point_bytes_ = std::max<std::uint64_t>(
            1, static_cast<std::uint64_t>(pos_ - window_start) / static_cast<std::uint64_t>(done - p));
    return done;
}

int reader_state::read_points_parallel(int p) {
    const std::size_t window = parallel_window(p);
    const std::size_t unread = static_cast<std::size_t>(end_ - pos_);
    if (file_size_ >= 0 && !source_done_ && unread < window) {
        const int done = read_and_parse(p, window - unread);
        if (done >= 0) return done;
    }
    // From a pipe, the window is what has arrived: nothing waits for bytes
    // the frame may not need.
    ensure(window);
    // Points near the end of what is in view may run on past it, unless the
    // data end there (the sentinel then stops every parse).
    const bool data_end_in_view =
        source_done_ || (file_size_ >= 0 && read_offset_ >= static_cast<std::uint64_t>(file_size_));
    const char* const limit = data_end_in_view ? end_ : end_ - POINT_WINDOW;
    if (limit - pos_ < static_cast<std::ptrdiff_t>(POINT_WINDOW)) return p;
    piece_job& job = *pieces_;
    job.data_end = end_;
    job.count = cut_pieces(pos_, limit, points_ - p, data_end_in_view);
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
