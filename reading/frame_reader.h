// Reading frames from a frame file into frame_store.
//
// A frame file is text: frames one after another, each a real time followed,
// for every grid point in i, j, k order, by an integer count and that many
// (integer id, real value) pairs, whitespace-separated in any line layout.
// A carriage return is whitespace, so both line-end conventions read alike;
// a byte 0x1A ends the data.
//
// The file is read forwards through one fixed buffer (a regular file read
// in parallel may have a piece read again where one way of reading hands
// over to another). Numbers are parsed by a fast path for plain
// whitespace-separated tokens, which hands every token it does not fully
// understand to an exact character-level path with the full rules; both
// give the same store on every input.
#pragma once

#include <cstdint>

#include "core/frame_store.h"
#include <memory>
#include <string>

class decompression;

enum class read_status {
    frame,     // a whole frame is in frame_store
    no_frame,  // the data ended before the first token of a frame
    error,     // bad data or a read error; error_message() says what and where
};

class frame_stream {
public:
    frame_stream();
    ~frame_stream();
    frame_stream(const frame_stream&) = delete;
    frame_stream& operator=(const frame_stream&) = delete;

    // Opens a file by name; false with a reason on failure. A gzip or zstd
    // file is read decompressed (reading/decompress.h); its size is then
    // unknown.
    bool open(const std::string& path, std::string& error);
    // Reads from an already open descriptor (taken over, closed at close()).
    void attach(int fd, const std::string& display_name);
    void close();

    // Set once a read has asked for a character and found the data exhausted.
    bool at_end() const { return eof_indicator_; }

    // Frames begun so far, counting from 1.
    long frame_number() const { return frame_number_; }
    // Bytes taken from the file so far, and its size when it is a regular file.
    std::uint64_t bytes_consumed() const;
    std::int64_t file_size() const { return file_size_; }
    const std::string& name() const { return name_; }

    // The exact path alone: turns the fast path off (for differential tests).
    void set_fast_path(bool enabled) { fast_path_ = enabled; }
    // Points parsed on the pool so far (how much of the input the parallel
    // path took, for tests and benchmarks).
    std::uint64_t points_read_in_parallel() const { return parallel_points_; }

    const std::string& error_message() const { return error_; }

private:
    friend read_status read_frame(frame_stream& stream, frame_store& store);

    // Buffer management.
    bool fill();                 // reads more data behind end_; false when none comes
    void fill_parallel(std::size_t n);  // a regular file's next n bytes, read in pieces on the pool
    void compact();              // moves the unread tail to the front of the buffer
    void mark_end();             // the sentinel and the padding behind the data
    void preload(const std::string& bytes);  // bytes taken from the descriptor before attach()
    std::string read_error_text() const;
    // Tries to have n unread bytes (less at the data's end); from a pipe it
    // waits for more only when none is unread, or for up to wait_ms.
    bool ensure(std::size_t n, int wait_ms = 0);
    bool more_data_ready(int wait_ms);
    int peek();                  // next byte, or -1 at the end of the data (sets the indicator)

    // Token readers; false on failure with error_ set.
    void skip_whitespace();
    bool read_int(std::int32_t& out, const char* what);
    bool read_real(double& out, const char* what);
    bool read_int_exact(std::int32_t& out, const char* what);
    bool read_real_exact(double& out, const char* what);
    bool read_point(int point);
    int read_points_fast(int point);
    int read_points_parallel(int point);
    bool slots_apply() const;
    int read_points_in_slots(int point);

    // Error reporting.
    void fail_at(const char* where, const std::string& message);
    void fail_bad_token(const char* what);
    std::string position_of(const char* where) const;
    std::uint64_t offset_of(const char* where) const {
        return buf_offset_ + static_cast<std::uint64_t>(where - buf_);
    }
    std::string context() const;

    int fd_ = -1;
    std::string name_;
    std::unique_ptr<char[]> storage_;
    char* buf_ = nullptr;         // start of the buffer
    char* pos_ = nullptr;         // next unread byte
    char* end_ = nullptr;         // one past the last valid byte (a sentinel lies here)
    bool source_done_ = false;    // no more bytes will come (end of file, 0x1A, error)
    bool pipe_paused_ = false;    // a wait for more from a pipe came to nothing
    bool eof_indicator_ = false;
    bool fast_path_ = true;
    std::uint64_t buf_offset_ = 0;         // file offset of buf_
    std::uint64_t read_offset_ = 0;        // file offset of the next byte to read
    std::uint64_t lines_read_ = 0;            // line feeds in all the data read
    std::uint64_t line_start_before_buf_ = 0; // offset just after the last one before buf_ (0: none)
    std::int64_t file_size_ = -1;
    long frame_number_ = 0;
    int read_errno_ = 0;          // errno of a failed read(), 0 if none
    std::unique_ptr<decompression> decompression_;  // behind fd_ for a compressed file
    std::string source_error_;    // what the decompression found wrong, with read_errno_ set
    char* token_start_ = nullptr; // start of the token read last, kept in the buffer
    int point_ = -1;              // point being read, -1 for the frame time
    int parallel_resume_point_ = 0;  // the next parallel pass waits for this point
    bool lines_hold_points_ = true;  // so far every line of the file was one point
    bool slots_fit_ = true;          // reading in slots has not failed at its first piece
    std::uint64_t point_bytes_ = 0;  // bytes a point took in the last reading in slots
    std::uint64_t parallel_points_ = 0;
    frame_store* store_ = nullptr;  // the store of the frame being read
    int points_ = 0;                // its points
    std::string token_;  // text of a token taken by the exact path
    std::string error_;
};

// Reads the next frame into the store, whose grid says how many points a
// frame holds. Plain points are parsed on the threads of shared_pool()
// (core/worker_pool.h) when it has more than one.
read_status read_frame(frame_stream& stream, frame_store& store);
