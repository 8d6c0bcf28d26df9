// What the stages of the frame reader share; private to reading/.
//
//   input.cpp          the descriptor, the buffer, pipes, pread of pieces
//   byte_scan.cpp      line feeds and the byte that ends the data
//   fast_tokens.h      plain numbers and whole points straight from the buffer
//   exact_scanner.cpp  the character-level reader, its messages and positions
//   parallel.cpp       points parsed on the pool: windows, walks and slots
//   read_frame.cpp     the driver: parallel, then fast, then exact
#pragma once

#include "core/frame_store.h"
#include "reading/frame_reader.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class decompression;

namespace reading_detail {

constexpr std::size_t READ_CHUNK = std::size_t{4} << 20;  // bytes per read() from a pipe
// Bytes per read of a regular file: small enough that the scan behind each
// copy finds the bytes still in cache.
constexpr std::size_t READ_PIECE = std::size_t{256} << 10;
constexpr std::size_t MIN_READ_PIECE = std::size_t{32} << 10;  // when more pieces are wanted
constexpr std::size_t BUFFER_CAPACITY = 4 * READ_CHUNK;
// Behind the data: the sentinel, and room for the wide reads of the token
// parsers (up to sixteen bytes from a token's start) when a number ends at
// the data's end.
constexpr std::size_t BUFFER_PADDING = 64;
// Bytes gathered before the points in them are parsed on several threads.
constexpr std::size_t PARALLEL_WINDOW = std::size_t{10} << 20;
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
constexpr unsigned char DATA_END_BYTE = 0x1A;
constexpr char SENTINEL = '\0';  // neither whitespace nor part of a number
// See fast_tokens.h.
struct entry_hint {
    int preferred = 0;  // the entry shape tried first
    int candidate = 0;  // another shape that took the entries the preferred one missed
    int votes = 0;      // entries in a row it took so
    int probe = 0;      // entries before the first shape is tried first again
};

// Pieces of one parallel read of a regular file.
constexpr int MAX_READ_PIECES = 64;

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

// Pieces of a parallel read: each is read with pread at its own offset and
// searched for the byte that ends the data.
struct read_job {
    int fd;
    char* dest;
    std::uint64_t offset;
    std::size_t piece;  // bytes per piece (the last may have fewer)
    std::size_t total;
    std::size_t got[MAX_READ_PIECES];
    const char* stop[MAX_READ_PIECES];             // the first DATA_END_BYTE read, or null
    std::uint64_t line_feeds[MAX_READ_PIECES];     // before the stop
    const char* first_line_feed[MAX_READ_PIECES];  // before the stop; null if none
    const char* last_line_feed[MAX_READ_PIECES];
    int pieces;  // pieces read by the last fill_parallel (0: it read nothing)
};
extern read_job the_read_job;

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
    void fill_parallel(std::size_t n);       // a regular file's next n bytes, read in pieces on the pool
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

    // read_frame.cpp: the driver.
    bool read_int(std::int32_t& out, const char* what);
    bool read_real(double& out, const char* what);
    bool read_point(int point);
    int read_points_fast(int point);
    read_status read_frame(frame_store& store);
    bool at_end();

    // parallel.cpp
    int read_points_parallel(int point);
    std::size_t parallel_window(int point) const;
    bool slots_apply() const;
    int read_points_in_slots(int point);

    int fd_ = -1;
    std::string name_;
    std::unique_ptr<char[]> storage_;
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
    long frame_number_ = 0;
    int read_errno_ = 0;                            // errno of a failed read(), 0 if none
    std::unique_ptr<decompression> decompression_;  // behind fd_ for a compressed file
    std::string source_error_;                      // what the decompression found wrong, with read_errno_ set
    char* token_start_ = nullptr;                   // start of the token read last, kept in the buffer
    int point_ = -1;                                // point being read, -1 for the frame time
    int parallel_resume_point_ = 0;                 // the next parallel pass waits for this point
    bool lines_hold_points_ = true;                 // so far every line of the file was one point
    bool slots_fit_ = true;                         // reading in slots has not failed at its first piece
    std::uint64_t point_bytes_ = 0;                 // bytes a point took in the last reading in slots
    std::uint64_t window_point_bytes_ = 0;          // bytes a point took in the last window; 0 before one
    std::uint64_t parallel_points_ = 0;
    frame_store* store_ = nullptr;           // the store of the frame being read
    frame_store::writer* writer_ = nullptr;  // writes its points in order on the calling thread
    int points_ = 0;                         // its points
    reading_detail::entry_hint hint_;        // how entries parsed lately on this thread
    std::string token_;                      // text of a token taken by the exact path
    std::string error_;
};
