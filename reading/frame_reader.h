// Reading frames from a frame file into frame_store.
//
// A frame file is text: frames one after another, each a real time followed,
// for every grid point in i, j, k order, by an integer count and that many
// (integer id, real value) pairs, whitespace-separated in any line layout.
// A carriage return is whitespace, so both line-end conventions read alike;
// a byte 0x1A ends the data.
//
// The file is read forwards through one fixed buffer. Numbers are parsed by
// a fast path for plain whitespace-separated tokens, which hands every token
// it does not fully understand to an exact character-level path with the
// full rules; both give the same store, and the same messages, on every
// input. The stages live in reading/*.cpp behind reading/reader_internal.h.
#pragma once

#include "core/frame_store.h"

#include <cstdint>
#include <memory>
#include <string>

enum class read_status {
    frame,     // a whole frame is in frame_store
    no_frame,  // the data ended before the first token of a frame
    error,     // bad data or a read error; error_message() says what and where
};

class reader_state;
class worker_pool;

class frame_stream {
public:
    // Points are parsed on the threads of `pool` (shared_pool() unless
    // given); streams may read on several threads at once, on one pool or
    // on several.
    frame_stream();
    explicit frame_stream(worker_pool& pool);
    ~frame_stream();
    frame_stream(const frame_stream&) = delete;
    frame_stream& operator=(const frame_stream&) = delete;

    // Opens a file by name; false with a reason on failure. A gzip or zstd
    // file is read decompressed (reading/decompress.h); its size is then
    // unknown.
    bool open(const std::string& path, std::string& error);
    // Reads from an already open descriptor (taken over, closed at close()),
    // gzip or zstd data decompressed as by open(): standard input, say. A
    // pipe's first bytes are read here to tell; false with a reason when the
    // decompression cannot be set up (the descriptor is then closed).
    bool open_descriptor(int fd, const std::string& display_name, std::string& error);
    // Reads from an already open descriptor as it is (taken over, closed at
    // close()).
    void attach(int fd, const std::string& display_name);
    // attach() again, under the same name, to a descriptor of the same file
    // positioned elsewhere (a slab read from a place of its own), keeping
    // the bytes a point took so far: the first parallel window then reads
    // about the slab, not the most a window may read.
    void reattach(int fd);
    void close();
    // Follows a regular file that is still being written: at its end the
    // reading waits for it to grow, up to timeout_ms (from the last
    // growth), so that a frame cut short is waited for, not an error. A
    // stop signal ends the wait (core/signal_mask.h); so does the byte that
    // ends the data. Set after opening; -1 (the default): the end of the
    // file is the end of the data.
    void set_follow(int timeout_ms);

    // Whether the data are exhausted: set once a read has asked for a
    // character and found none. After a frame from a pipe, the whitespace
    // behind its last value that has not arrived yet is waited for here,
    // not in read_frame, so the frame can be used first.
    bool at_end();

    // Frames begun so far, counting from 1.
    long frame_number() const;
    // Bytes taken from the file so far, and its size when it is a regular file.
    std::uint64_t bytes_consumed() const;
    std::int64_t file_size() const;
    const std::string& name() const;

    // The exact path alone: turns the fast path off (for differential tests).
    void set_fast_path(bool enabled);
    // Points parsed on the pool so far (how much of the input the parallel
    // path took, for tests and benchmarks).
    std::uint64_t points_read_in_parallel() const;

    const std::string& error_message() const;

private:
    friend read_status read_frame(frame_stream& stream, frame_store& store);

// Reads the points the store holds (frame_store::hold) of the frame being
// read: slab after slab in point order, the slab at point 0 beginning the
// next frame with its time (store.frame_time, given again with the later
// slabs). read_status::frame once the slab is in the store; no_frame only
// for a slab at point 0. A frame read so takes the memory of a slab, not
// of the grid, with the same points, messages and positions as read_frame.
read_status read_slab(frame_stream& stream, frame_store& store);
    friend read_status read_slab(frame_stream& stream, frame_store& store);
    std::unique_ptr<reader_state> state_;
};

// Reads the next frame into the store: store.points() points, numbered in
// messages by the store's grid. Points are parsed in pieces on the stream's
// pool (with one thread, on the calling thread alone).
read_status read_frame(frame_stream& stream, frame_store& store);
