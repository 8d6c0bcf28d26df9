// The points of a window in pieces on the pool, in one job: each task reads
// its part of the window (from a regular file; data from a pipe are in the
// buffer already), counts its line feeds, and, once every part is in,
// numbers its piece's first point by the line feeds before it and parses
// the piece straight into the store. The caller then takes the pieces in
// order while each holds the points its lines promised and ends where the
// next begins. A piece that stops early (an unusual token, bad data) gives
// up only its own rest: the token-by-token path reads on from there, and
// the pieces after it are taken as they are once that path arrives exactly
// at the next one's first point with the number it was given.
#include "reading/reader_internal.h"

#include "core/worker_pool.h"
#include "reading/fast_tokens.h"

#include <algorithm>
#include <cstring>
#include <immintrin.h>

using namespace reading_detail;

namespace reading_detail {

template <class Sink>
const char* parse_careful_point(const char* q, const char* end, Sink& sink, std::size_t p, int max_count) {
    std::int32_t count;
    q = parse_careful_int(q, count);
    // A count the store keeps aside is written by the calling thread alone.
    if (!q || count > max_count || count < frame_store::MIN_BYTE_COUNT) return nullptr;
    sink.begin_point(p);
    for (int l = 1; l <= count; ++l) {
        std::int32_t id;
        double value;
        if (!(q = parse_careful_int(q, id))) return nullptr;
        if (!(q = parse_any_plain_real(skip_spaces(q), end, value))) return nullptr;
        sink.add_entry(l, id, value);
    }
    sink.end_point(p, count);
    return q;
}

}  // namespace reading_detail

namespace {

constexpr std::size_t PAGE = frame_store::PAGE_POINTS;
std::size_t page_start_from(std::size_t p) { return (p + PAGE - 1) / PAGE * PAGE; }

// Parses points first, first + 1, ... up to `last` from q into the sink,
// while they begin before stop. Returns where the next point begins (or
// where the one that could not be parsed does); `p` is the next point, and
// end_of_last where the last one parsed ends.
template <class Sink>
const char* parse_run(const char* q, const char* stop, const char* data_end, Sink& sink, std::size_t& p,
                      std::size_t last, const char*& end_of_last, entry_hint& hint_kept, int max_count) {
    // In registers while the points are parsed, not behind the sink's writes.
    const char* ended = end_of_last;
    std::size_t next = p;
    entry_hint hint = hint_kept;
    while (next < last && q < stop) {
        const char* after = parse_plain_point(q, data_end, sink, static_cast<int>(next), hint);
        if (!after) after = parse_careful_point(q, data_end, sink, next, max_count);
        if (!after) break;
        ++next;
        ended = after;
        q = skip_spaces(after);
    }
    end_of_last = ended;
    p = next;
    hint_kept = hint;
    return q;
}

// Piece i, cut and numbered: the points sharing a page with the piece
// before into its held points, the rest into the store.
void parse_piece(piece_job& job, int i) {
    piece& pc = job.pieces[i];
    pc.points = 0;
    pc.chained = false;
    pc.taken = {};
    pc.last_end = pc.begin;
    pc.held.begin(pc.first_point);
    if (pc.first_point >= job.stop_point) {
        pc.chained = true;  // the next frame's: parsed with it
        return;
    }
    const std::size_t last = pc.first_point + std::min(pc.expected, job.stop_point - pc.first_point);
    std::size_t p = pc.first_point;
    entry_hint hint;
    const char* q = pc.begin;
    // Piece 0 goes on from the caller's points, which are in the store.
    const std::size_t own_from = i == 0 ? p : std::min(last, page_start_from(p));
    const int max_count = job.store->max_entries();
    q = parse_run(q, pc.stop, job.data_end, pc.held, p, own_from, pc.last_end, hint, max_count);
    if (p == own_from && p < last) {
        frame_store::writer& w = job.store->thread_writer();
        const frame_store::writer::mark start = w.here();
        q = parse_run(q, pc.stop, job.data_end, w, p, last, pc.last_end, hint, max_count);
        pc.taken = w.taken_since(start);
    }
    pc.points = p - pc.first_point;
    pc.chained = p == last && (q == pc.stop || p == job.stop_point);
}

// The first point of [from, to) when lines hold points: the first token
// after a line feed at from - 1 or later; null when none is before limit.
const char* line_start_in(const char* from, const char* to, const char* limit) {
    if (to <= from) return nullptr;
    const auto* lf = static_cast<const char*>(std::memchr(from - 1, '\n', static_cast<std::size_t>(to - from)));
    return lf ? next_token(lf + 1, limit) : nullptr;
}

const char* part_start(const piece_job& job, int k) { return job.first + job.part * static_cast<std::size_t>(k); }
const char* part_end(const piece_job& job, int k) {
    return std::min(job.window_end, job.first + job.part * static_cast<std::size_t>(k + 1));
}

// Reads part k's new bytes, or counts those already in the buffer, if no
// task has taken it yet; whoever does the last part marks the data's end
// and probes the layout.
void take_part(piece_job& job, int k) {
    if (job.part_taken[k].load(std::memory_order_relaxed) || job.part_taken[k].exchange(true, std::memory_order_relaxed))
        return;
    const char* const from = part_start(job, k);
    const char* const to = part_end(job, k);
    char* const read_from = std::max(const_cast<char*>(from), job.dest);
    job.read_line_feeds[k] = 0;
    job.stop_at[k] = nullptr;
    job.end_byte[k] = false;
    std::uint64_t line_feeds = 0;
    if (read_from > from) line_feeds = count_line_feeds(from, static_cast<std::size_t>(std::min<const char*>(read_from, to) - from));
    if (read_from < to) {
        // A read error ends the data here; the next fill() meets it again.
        const std::size_t wanted = static_cast<std::size_t>(to - read_from);
        std::size_t got = 0;
        read_at(job.fd, read_from, wanted, job.offset + static_cast<std::uint64_t>(read_from - job.dest), got);
        if (const char* stop = scan_read_bytes(read_from, got, job.read_line_feeds[k])) {
            job.stop_at[k] = stop;
            job.end_byte[k] = true;
        } else if (got < wanted) {
            job.stop_at[k] = read_from + got;
        }
        line_feeds += job.read_line_feeds[k];
    }
    job.line_feeds[k] = line_feeds;
    if (job.parts_done.fetch_add(1, std::memory_order_acq_rel) + 1 < job.count) return;
    // The data end at the first part that came short or held the end byte.
    const char* data_end = job.window_end;
    for (int i = 0; i < job.count; ++i) {
        if (job.stop_at[i]) {
            data_end = job.stop_at[i];
            job.data_done = true;
            break;
        }
    }
    if (job.read) std::memset(const_cast<char*>(data_end), SENTINEL, BUFFER_PADDING);
    job.data_end = data_end;
    const char* const limit = job.data_done ? data_end : data_end - POINT_WINDOW;
    const char* const start = job.first < limit ? next_token(job.first, limit) : nullptr;
    job.by_lines = start && lines_hold_points(start, limit, job.store->max_entries());
    job.bytes_ready.store(true, std::memory_order_release);
    job.bytes_ready.notify_all();
}

// Line feeds from the window's start to x, which lies in part k: from the
// counts of the parts, and a count of the bytes between x and the nearer
// end of its part.
std::uint64_t line_feeds_before(const piece_job& job, int k, const char* x) {
    std::uint64_t n = 0;
    for (int m = 0; m < k; ++m) n += job.line_feeds[m];
    const char* const from = part_start(job, k);
    const char* const counted_end = job.stop_at[k] ? job.stop_at[k] : part_end(job, k);
    if (x - from <= counted_end - x) return n + count_line_feeds(from, static_cast<std::size_t>(x - from));
    return n + job.line_feeds[k] - count_line_feeds(x, static_cast<std::size_t>(counted_end - x));
}

// The part that holds x.
int part_of(const piece_job& job, const char* x) {
    return std::min(job.count - 1, static_cast<int>(static_cast<std::size_t>(x - job.first) / job.part));
}

// Cuts piece i at line starts and numbers it by the line feeds before it.
void cut_at_lines(piece_job& job, int i) {
    piece& pc = job.pieces[i];
    const char* const limit = job.data_done ? job.data_end : job.data_end - POINT_WINDOW;
    auto end_of = [&](int k) { return std::min(part_end(job, k), limit); };
    const char* const from = std::min(part_start(job, i), limit);
    const char* begin = i == 0 ? next_token(from, limit) : line_start_in(from, end_of(i), limit);
    const char* stop = nullptr;
    for (int k = i + 1; k < job.count && !stop; ++k)
        stop = line_start_in(std::min(part_start(job, k), limit), end_of(k), limit);
    if (!stop && job.data_done) {
        stop = limit;
    } else if (!stop && begin) {
        // The last line start in view.
        if (const void* lf = memrchr(begin, '\n', static_cast<std::size_t>(limit - begin))) {
            stop = next_token(static_cast<const char*>(lf) + 1, limit);
            if (!stop) stop = static_cast<const char*>(lf) + 1;
        }
    }
    if (!begin || !stop || stop <= begin) begin = stop = stop ? stop : limit;  // holds no point
    pc.begin = begin;
    pc.stop = stop;
    // Piece 0's first point is every piece's reference for the numbering.
    const char* const start = next_token(job.first, limit);
    const std::uint64_t at_start = start ? line_feeds_before(job, 0, start) : 0;
    const std::uint64_t at_begin = line_feeds_before(job, part_of(job, begin), begin);
    std::uint64_t lines = line_feeds_before(job, part_of(job, stop), stop) - at_begin;
    // The data's last line may end without a line feed.
    if (stop == job.data_end && stop > begin) {
        const void* lf = memrchr(begin, '\n', static_cast<std::size_t>(stop - begin));
        const char* const after = lf ? static_cast<const char*>(lf) + 1 : begin;
        if (next_token(after, stop)) ++lines;
    }
    pc.first_point = job.first_point + static_cast<std::size_t>(at_begin - at_start);
    pc.expected = static_cast<std::size_t>(lines);
}

void window_task(void* context, int i) {
    piece_job& job = *static_cast<piece_job*>(context);
    if (!job.cut) {
        take_part(job, i);
        for (int k = 0; k < job.count; ++k) take_part(job, k);
        // Every part is being read by a task that is running and waits for
        // nothing: a short spin, then sleep until the last one is in.
        for (int spins = 0; !job.bytes_ready.load(std::memory_order_acquire); ++spins) {
            if (spins < READY_SPINS)
                _mm_pause();
            else
                job.bytes_ready.wait(false, std::memory_order_acquire);
        }
        if (!job.by_lines) return;  // the caller cuts by a walk over the counts
        cut_at_lines(job, i);
    }
    parse_piece(job, i);
}

}  // namespace

// Takes the pieces from first_piece on, the first of which begins at point
// `point` (at pos_), while each is as expected, up to the frame's end.
// Returns the next point to read, which then begins at pos_.
int reader_state::take_pieces(int first_piece, int point) {
    piece_job& job = *pieces_;
    std::size_t p = static_cast<std::size_t>(point);
    const std::size_t before = p;
    for (int i = first_piece; i < job.count; ++i) {
        const piece& pc = job.pieces[i];
        if (pc.first_point != p || p >= job.stop_point) {
            // Numbered from lines that did not hold a point each, or the
            // next frame's.
            drop_pieces(i);
            break;
        }
        pc.held.write_to(*writer_);
        p += pc.points;
        if (!pc.chained) {
            pos_ = const_cast<char*>(pc.points > 0 ? pc.last_end : pc.begin);
            // Read on point by point; the pieces after wait for that to arrive at them.
            if (i + 1 < job.count) {
                pending_piece_ = i + 1;
                pending_buf_offset_ = buf_offset_;
            }
            break;
        }
        pos_ = const_cast<char*>(p == job.stop_point ? pc.last_end : pc.stop);
    }
    token_start_ = nullptr;
    parallel_points_ += p - before;
    return static_cast<int>(p);
}

// Hands back the store's space that the pieces from first_piece on took:
// their points are read again.
void reader_state::drop_pieces(int first_piece) {
    piece_job& job = *pieces_;
    for (int i = first_piece; i < job.count; ++i) store_->give_back(job.pieces[i].taken);
    job.count = first_piece;
}

// Pieces left waiting after one that stopped early are taken when the
// point-by-point reading has arrived exactly at the first of them, with the
// number it was given, in the same buffer; once it has gone past, they are
// dropped.
int reader_state::take_pending(int point) {
    const piece& next = pieces_->pieces[pending_piece_];
    const char* const at = skip_spaces(pos_);
    if (at < next.begin && buf_offset_ == pending_buf_offset_) return point;
    const int first = pending_piece_;
    pending_piece_ = -1;
    if (buf_offset_ != pending_buf_offset_ || at != next.begin) {
        drop_pieces(first);
        return point;
    }
    pos_ = const_cast<char*>(at);
    return take_pieces(first, point);
}

// The bytes to have in view for the pieces from point p. From a regular
// file, once a window has shown how many bytes a point takes, enough for
// the rest of the frame and a little more: the bytes of the next frame
// would be read now and again with it.
// A window is at most a part a thread, so that every part is parsed from
// the cache of the core that read it.
std::size_t reader_state::parallel_window(int p) const {
    const std::size_t most =
        std::min(PARALLEL_WINDOW, static_cast<std::size_t>(pool_->threads()) * MAX_PART_BYTES);
    if (file_size_ < 0 || window_point_bytes_ == 0) return most;
    const std::uint64_t rest = static_cast<std::uint64_t>(slab_end_ - p) * window_point_bytes_;
    return static_cast<std::size_t>(std::min<std::uint64_t>(most, rest + rest / 8 + 4 * POINT_WINDOW));
}

int reader_state::read_points_parallel(int p) {
    piece_job& job = *pieces_;
    const std::size_t window = parallel_window(p);
    std::size_t unread = static_cast<std::size_t>(end_ - pos_);
    // A regular file's next bytes are read by the tasks that parse them;
    // from a pipe, the window is what has arrived: nothing waits for bytes
    // the frame may not need.
    job.read = file_size_ >= 0 && !source_done_ && unread < window;
    if (job.read) {
        // Windows go to the buffer's front once two would not fit before
        // the next: the bytes written and read stay those of a window or
        // two, in cache, not the whole buffer.
        if (static_cast<std::size_t>(end_ - buf_) + (window - unread) > std::min(PARALLEL_WINDOW, 2 * window))
            compact();
        job.total = std::min(window - unread, static_cast<std::size_t>(buf_ + BUFFER_CAPACITY - end_));
        job.read = job.total > 0;
    }
    if (!job.read) {
        ensure(window);
        unread = static_cast<std::size_t>(end_ - pos_);
        const bool data_end_in_view =
            source_done_ || (file_size_ >= 0 && read_offset_ >= static_cast<std::uint64_t>(file_size_));
        if (unread < 2 * POINT_WINDOW && !data_end_in_view) return p;
        job.total = 0;
    }
    if (unread == 0 && job.total == 0) return p;
    job.first = pos_;
    job.dest = job.read ? end_ : pos_ + unread;
    job.window_end = job.dest + (job.read ? job.total : 0);
    const std::size_t span = static_cast<std::size_t>(job.window_end - job.first);
    const std::size_t parts = piece_count(span, static_cast<std::size_t>(pool_->threads()));
    job.part = (span + parts - 1) / parts;
    job.count = static_cast<int>((span + job.part - 1) / job.part);
    job.fd = fd_;
    job.offset = read_offset_;
    job.first_point = static_cast<std::size_t>(p);
    job.stop_point = static_cast<std::size_t>(slab_end_);
    job.store = store_;
    job.cut = false;
    job.data_end = job.window_end;
    job.data_done = !job.read && (source_done_ || (file_size_ >= 0 && read_offset_ >= static_cast<std::uint64_t>(file_size_)));
    job.parts_done.store(0, std::memory_order_relaxed);
    job.bytes_ready.store(false, std::memory_order_relaxed);
    for (int i = 0; i < job.count; ++i) {
        job.part_taken[i].store(false, std::memory_order_relaxed);
        // Made here, not by the tasks: a worker that allocates gets a heap
        // of its own, address space a limit on it may not have.
        job.pieces[i].held.make_room(store_->page_entries());
    }
    const char* const window_start = pos_;
    pool_->run(job.count, window_task, &job);
    if (job.read) {
        // The buffer holds what was read, as after fill().
        for (int i = 0; i < job.count; ++i) {
            lines_read_ += job.read_line_feeds[i];
            if (job.end_byte[i]) source_done_ = true;
            if (job.stop_at[i]) break;
        }
        if (job.data_end > end_) {
            read_offset_ += static_cast<std::uint64_t>(job.data_end - end_);
            end_ = const_cast<char*>(job.data_end);
        }
        mark_end();
    }
    int done;
    if (job.by_lines) {
        done = take_pieces(0, p);
    } else {
        // Not a point a line: the pieces are cut by a walk over the counts,
        // which numbers them too, and parsed in a second job.
        const bool data_end_in_view =
            source_done_ || (file_size_ >= 0 && read_offset_ >= static_cast<std::uint64_t>(file_size_));
        const char* const limit = data_end_in_view ? end_ : end_ - POINT_WINDOW;
        if (limit - pos_ < static_cast<std::ptrdiff_t>(POINT_WINDOW)) return p;
        job.count = cut_by_walk(pos_, limit, p, data_end_in_view);
        if (job.count == 0) return p;
        for (int i = 0; i < job.count; ++i) job.pieces[i].held.make_room(store_->page_entries());
        job.cut = true;
        job.data_end = end_;
        pool_->run(job.count, window_task, &job);
        done = take_pieces(0, p);
    }
    if (done > p)
        window_point_bytes_ = std::max<std::uint64_t>(
            1, static_cast<std::uint64_t>(pos_ - window_start) / static_cast<std::uint64_t>(done - p));
    return done;
}
