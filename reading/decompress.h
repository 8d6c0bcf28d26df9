// Compressed frame files: gzip and zstd input recognised by their first bytes.
//
// open_decompressed() looks at the first bytes of an open descriptor. Plain
// input is handed back as it is; gzip (1f 8b) or zstd (28 b5 2f fd) input is
// decompressed on a thread of its own into a pipe, whose read end the reader
// then reads like any other pipe. Concatenated gzip members and zstd frames
// read as one stream. The thread works through fixed buffers (a ring of
// decoded bytes ahead of the pipe), so memory does not grow with the file.
//
// The decompressor's outcome is collected with decompression::finish() once
// the reader meets the end of the pipe: a corrupt or truncated stream, or a
// read error of the compressed file, is then one message naming the file.
// A reader that stops early closes the read end (or destroys the
// decompression): the thread then ends at its next write or wait.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

enum class compression { none, gzip, zstd };

// What the first n bytes of a file say about it; compression::none unless
// they begin with a whole magic number.
compression compression_of(const unsigned char* bytes, std::size_t n);
// "gzip", "zstd" or "plain".
const char* compression_name(compression kind);

// The decompression thread of one compressed input.
class decompression {
public:
    // Starts decompressing `input` (taken over) into `output` (the write end
    // of a pipe, taken over); `taken` are bytes already read from `input`,
    // which come first. Throws std::system_error if the thread cannot start.
    decompression(compression kind, int input, int output, const std::string& name, std::string taken);
    // Stops the thread if it still runs, joins it and closes its descriptors.
    // The read end is closed first (or what is left in it is not read): the
    // pipe's bytes refer to memory that goes with this object.
    ~decompression();
    decompression(const decompression&) = delete;
    decompression& operator=(const decompression&) = delete;

    // Waits for the thread to end; true when the compressed data were whole
    // and sound (or the reader went away first), false with the message.
    // May be called again: it gives the same answer. Throws std::bad_alloc
    // when the thread could not get the memory it needed.
    bool finish(std::string& error);

    compression kind() const { return kind_; }

private:
    void run();
    void decompress_gzip();
    void decompress_zstd();
    // Decodes the input into the pipe until the input ends, goes wrong, the
    // reader goes away or the thread is stopped.
    template <class Decoder>
    void pump(Decoder& decoder);
    enum class wait_result { input, output, stop };
    // Waits until input can be read (for_input) or the pipe takes more
    // (for_output), or the thread is to stop.
    wait_result wait(bool for_input, bool for_output);
    // Reads compressed bytes after the ones taken; the bytes read, 0 at the
    // end, -1 after a read error (with error_ set) or when stopped.
    long read_input(unsigned char* dest, std::size_t n);
    void fail(const char* what);

    compression kind_;
    int input_;
    int output_;
    int wake_;          // an eventfd that wakes the thread to stop
    bool input_waits_;  // the input can block (a pipe, a terminal)
    std::string name_;
    std::string taken_;
    std::atomic<bool> stop_{false};
    bool reader_gone_ = false;
    bool joined_ = false;
    bool out_of_memory_ = false;  // the thread could not get its memory
    std::string error_;           // empty while no failure
    struct free_ring {
        void operator()(unsigned char* p) const { std::free(p); }
    };
    std::unique_ptr<unsigned char, free_ring> ring_;  // decoded bytes; the pipe may refer to them
    std::thread thread_;
};

// What the reader reads: the descriptor, the decompression behind it (none
// for plain input) and bytes to read before the descriptor's.
struct input_source {
    int fd = -1;
    std::unique_ptr<decompression> decompressor;
    // Bytes read from a plain input that cannot seek back while looking at
    // its first bytes; the reader takes them first.
    std::string taken;
};

// Looks at the first bytes of fd (taken over) and sets up what the reader
// reads; a regular file is looked at without moving its offset. False with
// the message (fd closed) if the decompression cannot be started. A read
// error while looking is left for the reader to meet.
bool open_decompressed(int fd, const std::string& name, input_source& source, std::string& error);
