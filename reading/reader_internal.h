// What the stages of the frame reader share; private to reading/.
//
//   input.cpp          the descriptor, the buffer, pipes, pread of a window's parts on the pool
//   byte_scan.cpp      line feeds and the byte that ends the data
//   cut.cpp            a window cut into pieces: at line starts, or by a walk over the counts
//   parse.cpp          each piece parsed on the pool into its own arena, then put in the store
//   fast_tokens.h      plain numbers and whole points straight from the buffer
//   exact_scanner.cpp  the character-level reader, its messages and positions
//   read_frame.cpp     the driver: pieces, then what they left point by point
#pragma once

#include "core/frame_store.h"
#include "reading/frame_reader.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class decompression;
class worker_pool;

namespace reading_detail {

constexpr std::size_t READ_CHUNK = std::size_t{4} << 20;  // bytes per read() from a pipe
// Bytes per read of a regular file by the token-by-token path.
constexpr std::size_t READ_PIECE = std::size_t{256} << 10;
constexpr std::size_t BUFFER_CAPACITY = 4 * READ_CHUNK;
// Behind the data: the sentinel, and room for the wide reads of the token
// parsers (up to sixteen bytes from a token's start) when a number ends at
// the data's end.
constexpr std::size_t BUFFER_PADDING = 64;
// Bytes gathered for one round of pieces: large enough that a round's fixed
// costs (two jobs on the pool) vanish against its parse, small enough to
// stay within the caches of a node's cores.
constexpr std::size_t PARALLEL_WINDOW = std::size_t{10} << 20;
constexpr std::size_t PIPE_BUFFER = std::size_t{1} << 20;  // the usual limit for a user's pipe
// Pieces of a window: never fewer bytes than MIN_PIECE_BYTES, at most
// MAX_PIECES (see piece_count).
constexpr std::size_t MIN_PIECE_BYTES = std::size_t{32} << 10;
constexpr int MAX_PIECES = 128;
// A part read and parsed by one task: within a core's own cache.
constexpr std::size_t MAX_PART_BYTES = std::size_t{768} << 10;
// Parts of a window for every thread at least.
constexpr std::size_t PARTS_A_THREAD = 2;
// Pauses before a task that waits for the window's last part sleeps: about
// the time a wake-up takes.
constexpr int READY_SPINS = 2000;
// Bytes the fast path wants in view before a token: more than any plain
// number needs, so a token it accepts never runs into the buffer's end.
constexpr std::size_t FAST_WINDOW = 128;
// The same for a whole point of plain tokens (29 tokens at most).
constexpr std::size_t POINT_WINDOW = 2048;
constexpr unsigned char DATA_END_BYTE = 0x1A;
constexpr char SENTINEL = '\0';  // neither whitespace nor part of a number
// See fast_tokens.h.
struct entry_hint {
    int preferred = 0;  // the entry shape tried first
    int candidate = 0;  // another shape that took the entries the preferred one missed
    int votes = 0;      // entries in a row it took so
    int probe = 0;      // entries before the first shape is tried first again
};

constexpr bool is_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }
constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

struct space_table {
    bool space[256];
    constexpr space_table() : space() {
        for (int c = 0; c < 256; ++c) space[c] = is_space(static_cast<unsigned char>(c));
    }
};
inline constexpr space_table SPACES;

inline bool space_at(const char* p) { return SPACES.space[static_cast<unsigned char>(*p)]; }

// Whitespace from p on; the sentinel behind the data stops it.
inline const char* skip_spaces(const char* p) {
    while (space_at(p)) ++p;
    return p;
}

// byte_scan.cpp
// Line feeds in [p, p + n).
std::uint64_t count_line_feeds(const char* p, std::size_t n);
// Bytes just read: the first DATA_END_BYTE among them (null if none), and
// the line feeds before it, in one pass while the bytes are in cache.
const char* scan_read_bytes(const char* p, std::size_t n, std::uint64_t& line_feeds);

// input.cpp
// Reads [offset, offset + n) to dest; the bytes read (fewer at the end of
// the file); false after a read error.
bool read_at(int fd, char* dest, std::size_t n, std::uint64_t offset, std::size_t& got);

// The points of a piece that share their page with the piece before: the
// page's region is that piece's, so they are held until the job is over
// and the points before them are in the store, and are written then, in
// order.
struct held_points {
    std::size_t first = 0;  // the first point held
    int points = 0;         // points held, all ended
    std::int32_t counts[frame_store::PAGE_POINTS];
    std::uint16_t starts[frame_store::PAGE_POINTS];
    std::vector<std::int32_t> ids;  // a page's region of the store (see make_room)
    std::vector<double> values;
    std::uint16_t at = 0;  // the point being held

    // Room for a page of the store's points, made once.
    void make_room(std::size_t page_entries) {
        if (ids.size() < page_entries) {
            ids.resize(page_entries);
            values.resize(page_entries);
        }
    }
    void begin(std::size_t from) {
        first = from;
        points = 0;
    }
    void begin_point(std::size_t p) {
        const std::size_t k = p - first;
        at = k == 0 ? 0 : static_cast<std::uint16_t>(starts[k - 1] + (counts[k - 1] > 0 ? counts[k - 1] : 0));
        starts[k] = at;
    }
    void add_entry(int slot, std::int32_t id, double value) {
        ids[at + slot - 1] = id;
        values[at + slot - 1] = value;
    }
    void end_point(std::size_t p, std::int32_t count) {
        counts[p - first] = count;
        points = static_cast<int>(p - first) + 1;
    }
    void write_to(frame_store::writer& w) const {
        for (int k = 0; k < points; ++k) {
            const std::size_t p = first + static_cast<std::size_t>(k);
            w.begin_point(p);
            for (int l = 1; l <= counts[k]; ++l) w.add_entry(l, ids[starts[k] + l - 1], values[starts[k] + l - 1]);
            w.end_point(p, counts[k]);
        }
    }
};

// One piece of a window. It begins at the start of a line, or where a walk
// over the counts landed, and its points are numbered from the line feeds
// before it (when lines hold points) or by the walk. Its parse goes straight
// to the store; it is right when the pieces before it were, and it holds
// the points expected and ends right where the next piece begins. So a
// wrong guess costs time, never a wrong point.
struct alignas(64) piece {
    const char* begin;        // its first point
    const char* stop;         // the next piece's first point
    std::size_t first_point;  // the number of its first point
    std::size_t expected;     // the points it holds: its lines, or the counts walked over
    // What its parse found:
    std::size_t points;    // points parsed from begin on
    bool chained;          // all expected, the last ending right before stop (or the frame's last)
    const char* last_end;  // where the last of them ends
    frame_store::taken_space taken;  // the store's space its own pages took
    held_points held;
};

// A window's pieces and what the tasks on the pool share. With a regular
// file, part i of the window's new bytes is read by the task that parses
// piece i, so that the piece is parsed from the cache of the core that read
// it; data already in the buffer (from a pipe, or behind the last piece of
// a window) is counted in parts the same way.
struct piece_job {
    piece pieces[MAX_PIECES];
    int count = 0;
    frame_store* store = nullptr;
    std::size_t stop_point = 0;  // pieces stop before it: the end of the slab being read
    bool cut = false;      // the pieces are cut already (by a walk): parse them only
    bool read = false;     // the parts are read from the file, not already in the buffer
    int fd = -1;
    // The window: [first, window_end), its new bytes [dest, window_end)
    // read from the file at `offset` (none from a pipe), cut into parts of
    // `part` bytes.
    const char* first = nullptr;
    char* dest = nullptr;
    const char* window_end = nullptr;
    std::uint64_t offset = 0;
    std::size_t total = 0;  // bytes to read
    std::size_t part = 0;
    std::size_t first_point = 0;     // the point that begins at or after first
    const char* data_end = nullptr;  // where the data in view end (the sentinel lies there)
    bool data_done = false;          // nothing follows data_end
    std::atomic<bool> part_taken[MAX_PIECES];
    std::atomic<int> parts_done{0};
    std::atomic<bool> bytes_ready{false};  // every part in, the end marked, the layout probed
    bool by_lines = true;
    std::uint64_t line_feeds[MAX_PIECES];       // in the part (up to where the data end)
    std::uint64_t read_line_feeds[MAX_PIECES];  // in its new bytes
    const char* stop_at[MAX_PIECES];            // where its read came short or met the end byte
    bool end_byte[MAX_PIECES];                  // it met the end byte
};

// Whole-token forms that the fast shapes leave aside but that need no
// message and no look at the characters around them: counts and ids with
// leading zeros and more digits, reals of any plain form. Returns the end of
// the point, or null (the token-by-token path then decides).
template <class Sink>
const char* parse_careful_point(const char* q, const char* end, Sink& sink, std::size_t p, int max_count);

// The pieces of a window of `bytes` on `threads` threads: parts small
// enough for a core's cache, PARTS_A_THREAD a thread at least so that the
// parse of a piece that takes longer is made up by the others, and large
// enough for their fixed costs.
inline std::size_t piece_count(std::size_t bytes, std::size_t threads) {
    const std::size_t parts = std::max(PARTS_A_THREAD * threads, (bytes + MAX_PART_BYTES - 1) / MAX_PART_BYTES);
    return std::clamp<std::size_t>(std::min(parts, bytes / MIN_PIECE_BYTES), 1, MAX_PIECES);
}

// cut.cpp: whether the lines from `from` on hold a point each.
bool lines_hold_points(const char* from, const char* limit, int max_count);

// The first token at or after q, or null when there is none before limit.
inline const char* next_token(const char* q, const char* limit) {
    q = skip_spaces(q);
    return q < limit ? q : nullptr;
}

}  // namespace reading_detail

// Everything a frame_stream knows; its methods are spread over the stage files.
class reader_state {
public:
    // input.cpp: the buffer.
    bool open(const std::string& path, std::string& error);
    bool open_descriptor(int fd, const std::string& display_name, std::string& error);
    void attach(int fd, const std::string& display_name);
    void close();
    bool fill();                             // reads more data behind end_; false when none comes
    bool wait_for_input();                   // false when a stop signal or the follow timeout ends the wait
    void compact();                          // moves the unread tail to the front of the buffer
    void mark_end();                         // the sentinel and the padding behind the data
    void preload(const std::string& bytes);  // bytes taken from the descriptor before attach()
    std::string read_error_text() const;
    // Tries to have n unread bytes (less at the data's end); from a pipe it
    // takes what has arrived and waits for more only when none is unread.
    bool ensure(std::size_t n);
    bool more_data_ready() const;  // never waits
    int peek();                    // next byte, or -1 at the end of the data (sets the indicator)
    std::uint64_t bytes_consumed() const;

    // exact_scanner.cpp: token by token, with the full rules and the messages.
    void skip_whitespace();
    bool read_int_exact(std::int32_t& out, const char* what);
    bool read_real_exact(double& out, const char* what);
    void fail_at(const char* where, const std::string& message);
    void fail_bad_token(const char* what);
    std::string position_of(const char* where) const;
    std::uint64_t offset_of(const char* where) const { return buf_offset_ + static_cast<std::uint64_t>(where - buf_); }
    std::string context() const;
    // Where the grid may be wrong: a file of one point per line whose first
    // frame's lines say another point count than the grid's.
    std::uint64_t line_of(const char* where) const;
    std::string grid_hint_at(const char* where, int points_read) const;
    long long first_frame_point_lines(bool& found) const;
    bool first_frame_ends_with_grid();  // false with the error set

    // read_frame.cpp: the driver.
    bool read_int(std::int32_t& out, const char* what);
    bool read_real(double& out, const char* what);
    bool read_point(int point);
    int read_points_fast(int point);
    read_status read_frame(frame_store& store);
    read_status read_slab(frame_store& store);
    bool at_end();

    // cut.cpp and parse.cpp: the points of a window in pieces on the pool.
    int read_points_parallel(int point);
    std::size_t parallel_window(int point) const;
    int cut_by_walk(const char* from, const char* limit, int point, bool data_end_in_view);
    int take_pieces(int first_piece, int point);
    int take_pending(int point);
    void drop_pieces(int first_piece);

    int fd_ = -1;
    std::string name_;
    large_array<char> storage_;
    char* buf_ = nullptr;        // start of the buffer
    char* pos_ = nullptr;        // next unread byte
    char* end_ = nullptr;        // one past the last valid byte (a sentinel lies here)
    bool source_done_ = false;   // no more bytes will come (end of file, 0x1A, error)
    bool skip_pending_ = false;  // the whitespace after the last frame is still to be skipped
    bool eof_indicator_ = false;
    bool fast_path_ = true;
    std::uint64_t buf_offset_ = 0;             // file offset of buf_
    std::uint64_t read_offset_ = 0;            // file offset of the next byte to read
    std::uint64_t lines_read_ = 0;             // line feeds in all the data read
    std::uint64_t line_start_before_buf_ = 0;  // offset just after the last one before buf_ (0: none)
    std::int64_t file_size_ = -1;
    int follow_timeout_ms_ = -1;  // -1: the end of a regular file ends the data
    bool stopped_waiting_ = false;
    long frame_number_ = 0;
    std::uint64_t frame_start_line_ = 0;    // the line of the first frame's time
    std::uint64_t frame_start_offset_ = 0;  // and where it starts
    int read_errno_ = 0;                            // errno of a failed read(), 0 if none
    std::unique_ptr<decompression> decompression_;  // behind fd_ for a compressed file
    std::string source_error_;                      // what the decompression found wrong, with read_errno_ set
    char* token_start_ = nullptr;                   // start of the token read last, kept in the buffer
    int point_ = -1;                                // point being read, -1 for the frame time
    // Bytes a point took in the last window; 0 before one.
    std::uint64_t window_point_bytes_ = 0;
    // Pieces after one that the token-by-token path reads: they are put in
    // the store when it ends right at the first of them (see take_pending).
    int pending_piece_ = -1;
    std::uint64_t pending_buf_offset_ = 0;  // where the buffer was when they were parsed
    std::uint64_t parallel_points_ = 0;
    worker_pool* pool_ = nullptr;
    std::unique_ptr<reading_detail::piece_job> pieces_ = std::make_unique<reading_detail::piece_job>();
    frame_store* store_ = nullptr;           // the store of the frame being read
    frame_store::writer* writer_ = nullptr;  // writes its points in order on the calling thread
    int points_ = 0;                         // its points
    int slab_end_ = 0;                       // the point after the last the store holds
    double frame_time_ = 0.0;                // of the frame being read
    reading_detail::entry_hint hint_;        // how entries parsed lately on this thread
    std::string token_;                      // text of a token taken by the exact path
    std::string error_;
};
