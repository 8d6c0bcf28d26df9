// Points parsed on the pool: a window of the buffer cut into segments at
// line starts or by walks over the counts, or, for a regular file read a
// point per line on a few threads, pieces read and parsed in one pass in
// each thread's own slot. Whatever a segment or piece cannot settle goes
// back to the caller from its first point, for the fast and exact paths.
#include "reading/reader_internal.h"

#include "core/worker_pool.h"
#include "reading/fast_tokens.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <emmintrin.h>
#include <thread>

using namespace reading_detail;

namespace {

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
    // Each segment's points in the page it shares with the segment before,
    // written after the job, in order (segment 0 goes on from the caller's
    // points and holds none).
    held_points held[MAX_SEGMENTS];
    frame_store::taken_space taken[MAX_SEGMENTS];
    // Where segments s - 1 and s meet: each task adds 1 when its side is
    // done (the segment before parsed to its end, its last point in the
    // store; the points held parsed), or NOT_READY; whoever comes second to
    // two done sides writes the held points, so none waits for the other.
    std::atomic<int> meet[MAX_SEGMENTS];
    bool held_written[MAX_SEGMENTS];
};

constexpr int NOT_READY = 16;

// True for the second of the two tasks at meet when both sides are done.
bool second_to_meet(std::atomic<int>& meet, bool ready) {
    const int mine = ready ? 1 : NOT_READY;
    return meet.fetch_add(mine, std::memory_order_acq_rel) + mine == 2;
}

// The first point from p on that begins a page.
int page_start_from(int p) {
    constexpr int page = static_cast<int>(frame_store::PAGE_POINTS);
    return (p + page - 1) / page * page;
}

// Points first to last - 1 from q on: those before the first page that is
// theirs alone into held (unless the caller's points go on right before
// first), the rest straight into the store, whose space for them is told
// in taken (to be handed back if the points are read again). Returns the
// end of the last point, or null.
const char* parse_points(const char* q, const char* end, frame_store& store, int first, int last, bool shared_page,
                         held_points& held, frame_store::taken_space& taken) {
    entry_hint hint;
    int p = first;
    held.begin(static_cast<std::size_t>(first));
    taken = {};
    const int own_from = shared_page ? std::min(last, page_start_from(first)) : first;
    for (; q && p < own_from; ++p) q = parse_plain_point(q, end, held, p, hint);
    if (!q || p == last) return q;
    frame_store::writer& w = store.thread_writer();
    const frame_store::writer::mark start = w.here();
    for (; q && p < last; ++p) q = parse_plain_point(q, end, w, p, hint);
    taken = w.taken_since(start);
    return q;
}

void parse_segment(void* context, int s) {
    segment_job& job = *static_cast<segment_job*>(context);
    const int first = job.first_point[s], last = job.first_point[s + 1];
    const int own_from = s > 0 ? std::min(last, page_start_from(first)) : first;
    held_points& held = job.held[s];
    held.begin(static_cast<std::size_t>(first));
    job.taken[s] = {};
    entry_hint hint;
    const char* q = job.start[s];
    int p = first;
    for (; q && p < own_from; ++p) q = parse_plain_point(q, job.end, held, p, hint);
    if (s > 0 && second_to_meet(job.meet[s], q != nullptr)) {
        held.write_to(job.store->thread_writer());
        job.held_written[s] = true;
    }
    if (q && p < last) {
        frame_store::writer& w = job.store->thread_writer();
        const frame_store::writer::mark start = w.here();
        for (; q && p < last; ++p) q = parse_plain_point(q, job.end, w, p, hint);
        job.taken[s] = w.taken_since(start);
    }
    job.finish[s] = q;
    job.parsed[s] = q && ((job.open_end && s == job.count - 1) || skip_spaces(q) == job.start[s + 1]);
    // The next segment's held points follow this one's last point, which
    // is in the store only if this task wrote it.
    if (s + 1 < job.count && second_to_meet(job.meet[s + 1], job.parsed[s] && own_from < last)) {
        job.held[s + 1].write_to(job.store->thread_writer());
        job.held_written[s + 1] = true;
    }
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

constinit chunk_job the_chunk_job{};

constinit segment_job the_segment_job{};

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
    chunks.first_line_feed[c] =
        job.first_line_feed[i] && job.first_line_feed[i] < stop ? job.first_line_feed[i] : nullptr;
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
    for (int c = 0; c < split; ++c)
        chunks.chunk_start[count++] = from + bytes * static_cast<std::size_t>(c) / static_cast<std::size_t>(split);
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
    char* slots;                 // the stream's buffer, unused meanwhile
    std::uint64_t first_offset;  // where the first point's count starts: piece 0 begins there
    int first_point;
    int points;  // points in a frame
    frame_store* store;
    std::uint32_t number;  // tells this job's hand-overs from the last job's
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
    // The points of each piece in the page it shares with the piece before
    // (see segment_job).
    held_points held[MAX_SLOT_PIECES];
    frame_store::taken_space taken[MAX_SLOT_PIECES];
};

constinit slot_job the_slot_job{};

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
            const auto* lf =
                static_cast<const char*>(std::memchr(slot, '\n', static_cast<std::size_t>(piece_end - 1 - slot)));
            first_line = lf ? lf + 1 : nullptr;
        }
    }
    if (i > 0) wait_for_totals(job, i - 1);
    job.lines_before[i + 1] = job.lines_before[i] + lines;
    job.line_feeds_before[i + 1] = job.line_feeds_before[i] + line_feeds;
    job.passed_on[i].store(job.number, std::memory_order_release);

    job.parsed[i] = false;
    job.frame_ends[i] = false;
    job.held[i].points = 0;
    job.taken[i] = {};
    const int first = job.first_point + job.lines_before[i];
    if (first >= job.points) {  // past the frame's end: nothing to parse
        job.parsed[i] = true;
        return;
    }
    if (!whole || !first_line) return;
    const int last = std::min(first + lines, job.points);
    const char* const q = parse_points(first_line, data_end, *job.store, first, last, i > 0, job.held[i], job.taken[i]);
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
    const auto* lf = static_cast<const char*>(
        std::memchr(piece_end - 1, '\n', static_cast<std::size_t>(data_end - (piece_end - 1))));
    if (!lf) return;
    job.parsed[i] = skip_spaces(q) == skip_spaces(lf + 1);
    job.end_offset[i] = offset_in_slot(lf + 1);
}

}  // namespace

// Whether the points from here on can be read in slots: a regular file
// read a point per line so far, on a few threads.
bool reader_state::slots_apply() const {
    return file_size_ >= 0 && lines_hold_points_ && slots_fit_ && !source_done_ &&
           shared_pool().threads() <= MAX_SLOT_THREADS;
}

// Reads and parses the points from p on in slots (see slot_job), job after
// job while every piece parses, up to the frame's end. Afterwards the buffer
// is empty at the file offset where the next point begins (or the frame
// ends), with the line count of the data before it, so the token-by-token
// path goes on from there as if it had read everything before. Returns the
// next point to read.
int reader_state::read_points_in_slots(int p) {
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
        const std::uint64_t lines_at_first =
            lines_read_ - count_line_feeds(first, static_cast<std::size_t>(end_ - first));
        const void* lf_before = memrchr(buf_, '\n', static_cast<std::size_t>(first - buf_));
        const std::uint64_t line_start_at_first =
            (lf_before ? offset_of(static_cast<const char*>(lf_before)) + 1 : line_start_before_buf_) + stream_start;
        // Enough pieces for the rest of the frame, and two more.
        const std::uint64_t bytes = static_cast<std::uint64_t>(points_ - p) * point_bytes_;
        const int pieces = static_cast<int>(std::min<std::uint64_t>(MAX_SLOT_PIECES, bytes / READ_PIECE + 2));
        shared_pool().run(pieces, read_and_parse_piece, &job);

        int s = 0;
        while (s < pieces && job.parsed[s] && !job.frame_ends[s]) ++s;
        const int pieces_done = s < pieces && job.parsed[s] ? s + 1 : s;
        for (int i = 0; i < pieces_done; ++i) job.held[i].write_to(*writer_);
        for (int i = pieces_done; i < pieces; ++i) store_->give_back(job.taken[i]);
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
        if (done > p)
            point_bytes_ =
                std::max<std::uint64_t>(1, (next_offset - job.first_offset) / static_cast<std::uint64_t>(done - p));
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

// Reads the plain points in a large window on the pool, in three passes:
// the chunks of the window count their lines unless their read did (and
// walk their counts when the lines are not points); the points are cut
// into segments; the segments are parsed (in parallel). A point is taken
// when the token after it has been seen. Points from the first segment
// that does not parse are left for the caller, which reads them token by
// token.
// The bytes to have in view for a parallel pass from point p. From a
// regular file, once a window has shown how many bytes a point takes,
// enough for the rest of the frame and a little more: a window much
// larger than a frame would be moved to the buffer's front again and
// again, frame after frame, for points that wait for the next frame.
std::size_t reader_state::parallel_window(int p) const {
    if (file_size_ < 0 || window_point_bytes_ == 0) return PARALLEL_WINDOW;
    const std::uint64_t rest = static_cast<std::uint64_t>(points_ - p) * window_point_bytes_;
    return static_cast<std::size_t>(std::min<std::uint64_t>(PARALLEL_WINDOW, rest + rest / 8 + 4 * POINT_WINDOW));
}

int reader_state::read_points_parallel(int p) {
    if (slots_apply()) {
        const int done = read_points_in_slots(p);
        if (done > p) return done;
    }
    const std::size_t window = parallel_window(p);
    const std::size_t unread = static_cast<std::size_t>(end_ - pos_);
    the_read_job.pieces = 0;
    if (file_size_ >= 0 && unread < window) fill_parallel(window - unread);
    const std::uint64_t offset_before = buf_offset_;
    const char* const end_after_read = end_;
    // From a pipe, the window is what has arrived: nothing waits for bytes
    // the frame may not need.
    ensure(window);
    if (end_ - pos_ < static_cast<std::ptrdiff_t>(2 * POINT_WINDOW)) return p;
    const char* const window_start = pos_;
    const char* const limit = end_ - POINT_WINDOW;
    chunk_job& chunks = the_chunk_job;
    chunks.limit = limit;
    chunks.walk = !lines_hold_points_;
    chunks.points = points_;
    // The pieces just read still describe the buffer unless it has moved or
    // grown since. Each piece becomes one segment, so they are taken only
    // when there are enough of them to keep every thread busy to the end:
    // a few pieces of a small frame would leave most threads waiting for
    // the last ones, and the window's chunks are scanned in parallel anyway.
    const read_job& pieces = the_read_job;
    const bool pieces_hold =
        pieces.pieces >= 2 * shared_pool().threads() && buf_offset_ == offset_before && end_ == end_after_read;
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
    for (int s = 0; s < job.count; ++s) {
        job.meet[s].store(0, std::memory_order_relaxed);
        job.held_written[s] = false;
    }
    shared_pool().run(job.count, parse_segment, &job);
    for (int s = 0; s < job.count; ++s) {
        if (job.parsed[s]) {
            if (!job.held_written[s]) job.held[s].write_to(*writer_);
            continue;
        }
        // The points from here on are read again.
        for (int t = s; t < job.count; ++t) store_->give_back(job.taken[t]);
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
    window_point_bytes_ = std::max<std::uint64_t>(
        1, static_cast<std::uint64_t>(boundary - window_start) / static_cast<std::uint64_t>(taken - first));
    parallel_points_ += static_cast<std::uint64_t>(taken - first);
    return taken;
}
