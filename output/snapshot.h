// Snapshot files: grain_<t>.dat, one block appended per checkpoint reached.
// A block is the frame time in exponent form and a blank, then a line of
// every sum of squares in exponent form followed by two blanks; lines end
// with CR LF.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

// Faults a test asks the writer for, to act while a block is half written
// or to see a late failure: a pause of slow_write_ms between the parts of
// every block's write, streamed blocks' too (a sixteenth of a block of
// unsigned values each),
// every flush to storage failing with flush_errno after it is done (as a
// network file system may report a full disk only then), pieces of
// piece_points values. Zero is off.
struct snapshot_faults {
    int slow_write_ms = 0;
    int flush_errno = 0;
    std::size_t piece_points = 0;
};

// True when the text is a snapshot block of `points` values cut short: a
// non-empty part of one from its start that ends before its end.
bool is_cut_short_block(const char* text, std::size_t size, std::size_t points);

// Where a block of `points` values cut short, or torn while writers put its
// parts at their offsets (a whole time line, values with holes of NUL
// bytes, no line end), begins at the end of the open file fd of `size`
// bytes; -1 when the file ends in a whole block, in anything that is not
// the start of one, or cannot be read back. Only the tail is read, in
// 64 KiB pieces, never further back than one block's longest length.
off_t cut_short_block_at_end(int fd, off_t size, std::size_t points);

// Opens a snapshot file for a block, making it if it is not there
// (`created`): a regular file only, never through a link, never waiting (a
// FIFO without a reader, a device); for appending, or for writers that put
// the block's parts at their offsets. `readable`: whether its end can be
// read back.
bool open_snapshot(const std::string& name, bool append, int& fd, bool& created, bool& readable, std::string& error);
// True when the name still leads to the open file: another run may have
// removed the file it had created while this one waited for the lock.
bool still_named(int fd, const std::string& name);
// Whether the snapshot file holds blocks already (a regular file with
// something in it).
bool holds_blocks(const std::string& path);

class snapshot_writer {
public:
    // For frames of `points` points.
    explicit snapshot_writer(std::size_t points, const snapshot_faults& faults = {});
    ~snapshot_writer();
    snapshot_writer(const snapshot_writer&) = delete;
    snapshot_writer& operator=(const snapshot_writer&) = delete;

    // Formats the block of a frame in consecutive pieces of at most 8 MiB
    // (about half a million values; a 64^3 block is one piece), each into
    // one of the three buffers the writer owns, in turn: start_block, then
    // next_piece until it returns 0. The first piece starts with the time
    // line, the last one ends with the line end, and the pieces one after
    // another are the block. `sums` holds one value per point and must stay
    // as it is until the last piece.
    void start_block(double time, const double* sums);
    // The next piece of the block started last; its text stays in the
    // writer's buffer until the next call. 0 when the block is done.
    std::size_t next_piece(const char** text);

    // The whole block of a frame, its pieces put together in a buffer that
    // the writer makes for this alone (write never uses it); returns its
    // size.
    std::size_t format_block(double time, const double* sums, const char** text);

    // Appends the block of a frame to the file `path`, piece by piece, each
    // piece written while the next is formatted, all under one exclusive
    // lock (flock) on the file held from finding its end to the end of the
    // last piece's write, so that runs writing the same file at once each
    // get their blocks in whole. Only a regular file is written; a block cut short at
    // the file's end (a run killed while writing) is removed first, with a
    // warning. On failure in any piece the file is cut back to where the
    // block started (a file this call created is removed) and error says
    // why. Stop signals wait until the block is whole or taken back out.
    // The block's flush to storage goes on in the background, at the same
    // time as those of other files; its outcome is taken up by the next
    // write to the same file, by the first write after it has ended, or by
    // finish.
    bool write(const std::string& path, double time, const double* sums, std::string& error);

    // A block written while its frame is read, its values coming slab by
    // slab. open_block takes the file's lock, finds its end (removing a
    // block cut short there, with the same warning as write) and starts the
    // block; add_values appends the text of the next `count` values (the
    // frame's values in order, slab after slab; `sums` is needed only
    // during the call); close_block, once all the frame's values are in,
    // ends the block, releases the lock and starts its flush as write does;
    // cancel_block takes every byte of the block back out (a file it
    // created is removed) and releases the lock. The bytes of a closed
    // block are exactly those of write for the same values, however they
    // were split. The values go into the same pieces of at most 8 MiB as
    // write's, in three buffers; a full piece is written to the file on a
    // thread of the writer's own (which takes no stop signal) while
    // add_values returns and the run reads the next slab (two full pieces
    // may wait for it), and its buffer takes a piece again only once that
    // write has ended. A failure of that write is reported
    // by the next add_values or close_block (or by finish), which takes the
    // block back out as write does; a failure in any call does, and the
    // block is then no longer open. close_block and cancel_block wait for
    // the pending write first; close_block writes the last piece itself.
    // Stop signals are held only while the run's thread writes a piece or
    // cuts the file back, not between slabs: the run looks for a stop
    // between slabs and cancels. A kill (or a second stop signal) between
    // slabs leaves the block cut short at the file's end, which the next
    // write or open_block removes with its warning. While a block is open
    // the lock is held and no other
    // block can be written (write, format_block and start_block throw
    // std::logic_error, as do values beyond the frame's and a close before
    // all are in); finish and the writer's end cancel a block still open.
    bool open_block(const std::string& path, double time, std::string& error);
    bool add_values(const double* sums, std::size_t count, std::string& error);
    bool close_block(std::string& error);
    void cancel_block();
    bool block_open() const;

    // A block of one piece (the usual grids') is appended on a thread of its
    // own, so that the run reads the next frame meanwhile: settle waits for
    // it, false with the reason when it failed (the file then holds none of
    // its bytes), and throws what that thread threw (no memory to be had).
    // The run settles before it uses the next frame; write, open_block and
    // finish settle first too. A streamed block is done when close_block
    // returns: settle has nothing of it to wait for.
    bool settle(std::string& error);

    // Waits for the block being appended and the flushes to storage still
    // pending (a block still open is cancelled first, and fails finish when
    // a write of it had failed). For each that failed
    // the block is taken back out of its file if nothing has been appended
    // behind it since, and error says why the earliest of them failed.
    bool finish(std::string& error);

private:
    struct state;
    std::unique_ptr<state> state_;
};
