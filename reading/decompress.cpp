#include "reading/decompress.h"

#include "core/messages.h"

#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <ctime>
#include <new>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

constexpr unsigned char GZIP_MAGIC[] = {0x1f, 0x8b};
constexpr unsigned char ZSTD_MAGIC[] = {0x28, 0xb5, 0x2f, 0xfd};
constexpr std::size_t MAGIC_MAX = sizeof ZSTD_MAGIC;

// Compressed bytes per read.
constexpr std::size_t INPUT_CHUNK = std::size_t{256} << 10;
// Decoded bytes held for the reader beyond what the pipe holds: more than
// the reader takes in one window (reading/reader_internal.h), so that
// decoding goes on while it parses one. Decoded a step at a time, so that
// the pipe is fed between steps.
constexpr std::size_t RING_BYTES = std::size_t{16} << 20;
constexpr std::size_t STEP_BYTES = std::size_t{256} << 10;
constexpr std::size_t PAGE_BYTES = 4096;
// The pipe to the reader: room for the thread to run ahead of it.
constexpr int PIPE_BYTES = 1 << 20;

bool starts_with(const unsigned char* bytes, std::size_t n, const unsigned char* magic, std::size_t m) {
    return n >= m && std::memcmp(bytes, magic, m) == 0;
}

// The bytes so far could still begin a magic number: more are needed.
bool could_begin_magic(const unsigned char* bytes, std::size_t n) {
    if (n == 0) return true;
    if (n < sizeof GZIP_MAGIC && std::memcmp(bytes, GZIP_MAGIC, n) == 0) return true;
    return n < sizeof ZSTD_MAGIC && std::memcmp(bytes, ZSTD_MAGIC, n) == 0;
}

}  // namespace

compression compression_of(const unsigned char* bytes, std::size_t n) {
    if (starts_with(bytes, n, GZIP_MAGIC, sizeof GZIP_MAGIC)) return compression::gzip;
    if (starts_with(bytes, n, ZSTD_MAGIC, sizeof ZSTD_MAGIC)) return compression::zstd;
    return compression::none;
}

const char* compression_name(compression kind) {
    switch (kind) {
        case compression::gzip: return "gzip";
        case compression::zstd: return "zstd";
        case compression::none: break;
    }
    return "plain";
}

decompression::decompression(compression kind, int input, int output, const std::string& name, std::string taken)
    : kind_(kind),
      input_(input),
      output_(output),
      wake_(eventfd(0, EFD_CLOEXEC)),
      name_(name),
      taken_(std::move(taken)) {
    struct stat st;
    input_waits_ = !(fstat(input_, &st) == 0 && S_ISREG(st.st_mode));
    // Writes never block: a full pipe is waited for together with a stop.
    fcntl(output_, F_SETFL, fcntl(output_, F_GETFL) | O_NONBLOCK);
    try {
        if (wake_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
        // The thread starts with the signals below blocked (it inherits the
        // mask): the ones that ask the run to stop belong to the thread
        // that can act on them, and SIGPIPE is taken in run().
        sigset_t held, previous;
        sigemptyset(&held);
        for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) sigaddset(&held, sig);
        pthread_sigmask(SIG_BLOCK, &held, &previous);
        try {
            thread_ = std::thread(&decompression::run, this);
        } catch (...) {
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            throw;
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    } catch (...) {
        ::close(input_);
        ::close(output_);
        if (wake_ >= 0) ::close(wake_);
        throw;
    }
}

decompression::~decompression() {
    if (!joined_) {
        stop_.store(true, std::memory_order_relaxed);
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t put = ::write(wake_, &one, sizeof one);
        thread_.join();
        joined_ = true;
    }
    ::close(wake_);
}

bool decompression::finish(std::string& error) {
    if (!joined_) {
        thread_.join();
        joined_ = true;
    }
    if (out_of_memory_) throw std::bad_alloc();
    if (error_.empty() || reader_gone_) return true;
    error = error_;
    return false;
}

void decompression::fail(const char* what) {
    if (error_.empty()) error_ = quoted_path(name_) + ": " + what;
}

void decompression::run() {
    // An allocation that fails here is the reader's failure, not the end of
    // the process: finish() passes it on.
    try {
        if (kind_ == compression::gzip)
            decompress_gzip();
        else
            decompress_zstd();
    } catch (const std::bad_alloc&) {
        out_of_memory_ = true;
    }

    ::close(input_);
    ::close(output_);  // the reader meets the end of the data
    if (reader_gone_) {
        // A write to a pipe whose reader has gone fails with EPIPE; the
        // signal it also raises is blocked in this thread and taken here,
        // so it never reaches the process.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        const timespec none{0, 0};
        while (sigtimedwait(&pipe_signal, nullptr, &none) == SIGPIPE) {}
    }
}

namespace {

// The two decoders behind one interface: given input, they decode into
// the room they are handed, as far as the input and the room go.
class gzip_decoder {
public:
    ~gzip_decoder() {
        if (ready_) inflateEnd(&z_);
    }
    // Null, or what went wrong; a decoder without memory throws
    // std::bad_alloc, as any allocation of the run does.
    const char* start() {
        // gzip members only (15-bit window, gzip wrapper).
        const int ret = inflateInit2(&z_, 15 + 16);
        if (ret == Z_MEM_ERROR) throw std::bad_alloc();
        if (ret != Z_OK) return "cannot decompress gzip data";
        ready_ = true;
        return nullptr;
    }
    // All input given has been used and nothing decoded is held back.
    bool needs_input() const { return z_.avail_in == 0 && !output_full_; }
    void give(const unsigned char* bytes, std::size_t n) {
        z_.next_in = const_cast<unsigned char*>(bytes);
        z_.avail_in = static_cast<uInt>(n);
    }
    const char* decode(unsigned char* dest, std::size_t room, std::size_t& produced) {
        // A member that ended is followed by another.
        if (!in_member_) {
            inflateReset(&z_);
            in_member_ = true;
        }
        z_.next_out = dest;
        z_.avail_out = static_cast<uInt>(room);
        const int ret = inflate(&z_, Z_NO_FLUSH);
        produced = room - z_.avail_out;
        output_full_ = z_.avail_out == 0 && ret != Z_STREAM_END;
        if (ret == Z_STREAM_END) {
            in_member_ = false;
            return nullptr;
        }
        if (ret == Z_OK || ret == Z_BUF_ERROR) return nullptr;
        if (ret == Z_MEM_ERROR) throw std::bad_alloc();
        return "corrupt gzip data";
    }
    // The input so far ends where a member does.
    bool complete() const { return !in_member_; }
    static constexpr const char* TRUNCATED = "truncated gzip data";

private:
    z_stream z_{};
    bool ready_ = false;
    bool in_member_ = true;
    bool output_full_ = false;
};

class zstd_decoder {
public:
    ~zstd_decoder() { ZSTD_freeDCtx(dctx_); }
    const char* start() {
        dctx_ = ZSTD_createDCtx();
        if (dctx_ == nullptr) throw std::bad_alloc();
        return nullptr;
    }
    bool needs_input() const { return src_.pos == src_.size && !output_full_; }
    void give(const unsigned char* bytes, std::size_t n) { src_ = ZSTD_inBuffer{bytes, n, 0}; }
    const char* decode(unsigned char* dest, std::size_t room, std::size_t& produced) {
        ZSTD_outBuffer dst{dest, room, 0};
        const std::size_t ret = ZSTD_decompressStream(dctx_, &dst, &src_);
        produced = dst.pos;
        if (ZSTD_isError(ret)) {
            if (ZSTD_getErrorCode(ret) == ZSTD_error_memory_allocation) throw std::bad_alloc();
            if (ZSTD_getErrorCode(ret) == ZSTD_error_frameParameter_windowTooLarge)
                return "cannot decompress zstd data: its window is larger than 128 MiB";
            return "corrupt zstd data";
        }
        pending_ = ret;
        // A call that filled the room may hold more. A frame that is
        // complete holds nothing: a call on no input would begin the next
        // frame's header.
        output_full_ = ret != 0 && dst.pos == dst.size;
        return nullptr;
    }
    bool complete() const { return pending_ == 0; }
    static constexpr const char* TRUNCATED = "truncated zstd data";

private:
    ZSTD_DCtx* dctx_ = nullptr;
    ZSTD_inBuffer src_{nullptr, 0, 0};
    std::size_t pending_ = 0;  // what the last call said is left of its frame; 0 once one is complete
    bool output_full_ = false;
};

}  // namespace

void decompression::decompress_gzip() {
    gzip_decoder decoder;
    pump(decoder);
}

void decompression::decompress_zstd() {
    zstd_decoder decoder;
    pump(decoder);
}

// Decoded bytes go into a ring, and from there into the pipe as fast as
// the reader takes them: while the reader parses a window of frames and
// the pipe is full, decoding goes on into the ring.
//
// The ring's pages are handed to the pipe by reference (vmsplice), not
// copied: the reader's read() copies them straight out of the ring. A part
// of the ring is therefore decoded into again only once the pipe no longer
// holds it (FIONREAD: the pipe's unread bytes are the last ones passed),
// and the ring lives as long as the object, beyond the thread, since the
// pipe may still hold its last bytes when the thread ends.
template <class Decoder>
void decompression::pump(Decoder& decoder) {
    if (const char* what = decoder.start()) {
        fail(what);
        return;
    }
    auto in = std::make_unique_for_overwrite<unsigned char[]>(INPUT_CHUNK);
    ring_.reset(static_cast<unsigned char*>(std::aligned_alloc(PAGE_BYTES, RING_BYTES)));
    if (!ring_) throw std::bad_alloc();
    unsigned char* const ring = ring_.get();
    bool by_reference = true;               // vmsplice works on this pipe
    std::uint64_t decoded = 0, passed = 0;  // bytes into the ring and out of it so far
    bool decoding = true;                   // false once the input has ended or gone wrong
    for (;;) {
        if (stop_.load(std::memory_order_relaxed)) return;
        // What the pipe takes of the decoded bytes.
        while (passed < decoded) {
            const std::size_t at = static_cast<std::size_t>(passed % RING_BYTES);
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(decoded - passed, RING_BYTES - at));
            ssize_t put;
            if (by_reference) {
                iovec piece{ring + at, n};
                put = vmsplice(output_, &piece, 1, SPLICE_F_NONBLOCK);
                if (put < 0 && (errno == EINVAL || errno == ENOSYS || errno == EBADF)) {
                    by_reference = false;
                    continue;
                }
            } else {
                put = ::write(output_, ring + at, n);
            }
            if (put > 0) {
                passed += static_cast<std::uint64_t>(put);
                continue;
            }
            if (put < 0 && errno == EINTR) continue;
            if (put < 0 && errno == EAGAIN) break;  // the pipe is full
            reader_gone_ = true;                    // EPIPE: the reader closed its end
            return;
        }
        // The oldest byte still needed: the pipe's unread bytes refer to the ring.
        int in_pipe = 0;
        if (by_reference && passed > 0 && ioctl(output_, FIONREAD, &in_pipe) != 0)
            in_pipe = static_cast<int>(PIPE_BYTES);
        const std::uint64_t held = decoded - (passed - static_cast<std::uint64_t>(in_pipe));
        const std::size_t room = held >= RING_BYTES ? 0 : RING_BYTES - static_cast<std::size_t>(held);
        if (decoding && room > 0 && !decoder.needs_input()) {
            const std::size_t at = static_cast<std::size_t>(decoded % RING_BYTES);
            std::size_t produced = 0;
            const char* what = decoder.decode(ring + at, std::min({room, RING_BYTES - at, STEP_BYTES}), produced);
            decoded += produced;
            if (what) {
                fail(what);  // what came before the damage still goes out
                decoding = false;
            }
            continue;
        }
        if (decoding && room > 0) {
            const wait_result ready = wait(true, passed < decoded);
            if (ready == wait_result::stop) return;
            if (ready != wait_result::input) continue;
            const long got = read_input(in.get(), INPUT_CHUNK);
            if (got > 0) {
                decoder.give(in.get(), static_cast<std::size_t>(got));
            } else {
                if (got == 0 && !decoder.complete()) fail(Decoder::TRUNCATED);
                decoding = false;
            }
            continue;
        }
        if (passed == decoded && !decoding) return;  // all decoded and passed on
        // The ring is full, or nothing more comes: wait for room in the pipe.
        if (wait(false, true) == wait_result::stop) return;
    }
}

decompression::wait_result decompression::wait(bool for_input, bool for_output) {
    // Bytes taken, and a regular file, are read without waiting.
    if (for_input && (!taken_.empty() || !input_waits_)) return wait_result::input;
    // Otherwise waited for together with a stop and the reader going away
    // (an error condition on the pipe's write end).
    pollfd fds[3] = {
        {wake_, POLLIN, 0}, {output_, static_cast<short>(for_output ? POLLOUT : 0), 0}, {input_, POLLIN, 0}};
    while (poll(fds, for_input ? 3 : 2, -1) < 0) {
        if (errno == EINTR) continue;
        const std::string reason = std::string("read error: cannot wait for data: ") + std::strerror(errno);
        fail(reason.c_str());
        return wait_result::stop;
    }
    if (fds[0].revents) return wait_result::stop;
    if (fds[1].revents & (POLLERR | POLLHUP)) {
        reader_gone_ = true;
        return wait_result::stop;
    }
    if (for_input && fds[2].revents) return wait_result::input;
    return wait_result::output;
}

long decompression::read_input(unsigned char* dest, std::size_t n) {
    if (!taken_.empty()) {
        const std::size_t k = std::min(n, taken_.size());
        std::memcpy(dest, taken_.data(), k);
        taken_.erase(0, k);
        return static_cast<long>(k);
    }
    for (;;) {
        const ssize_t got = ::read(input_, dest, n);
        if (got >= 0) return static_cast<long>(got);
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            // Input that does not block: wait for it like a pipe.
            input_waits_ = true;
            if (wait(true, false) == wait_result::stop) return -1;
            continue;
        }
        const std::string reason = std::string("read error: ") + std::strerror(errno);
        fail(reason.c_str());
        return -1;
    }
}

bool open_decompressed(int fd, const std::string& name, input_source& source, std::string& error) {
    source = input_source{};
    source.fd = fd;
    unsigned char head[MAGIC_MAX];
    std::size_t n = 0;
    struct stat st;
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular) {
        // Looked at where the descriptor stands, without moving it.
        const off_t at = lseek(fd, 0, SEEK_CUR);
        ssize_t got;
        do {
            got = pread(fd, head, sizeof head, at > 0 ? at : 0);
        } while (got < 0 && errno == EINTR);
        n = got > 0 ? static_cast<std::size_t>(got) : 0;
    } else {
        // Only as many bytes as decide it: plain text is known at its first.
        while (n < sizeof head && could_begin_magic(head, n)) {
            const ssize_t got = ::read(fd, head + n, sizeof head - n);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            n += static_cast<std::size_t>(got);
        }
    }
    const compression kind = compression_of(head, n);
    std::string taken = regular ? std::string() : std::string(reinterpret_cast<const char*>(head), n);
    if (kind == compression::none) {
        source.taken = std::move(taken);
        return true;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        error = cannot_errno("decompress", name, errno);
        ::close(fd);
        return false;
    }
#ifdef F_SETPIPE_SZ
    fcntl(ends[1], F_SETPIPE_SZ, PIPE_BYTES);
#endif
    try {
        source.decompressor = std::make_unique<decompression>(kind, fd, ends[1], name, std::move(taken));
    } catch (const std::system_error& e) {
        error = cannot("decompress", name, e.code().message());
        ::close(ends[0]);
        return false;
    }
    source.fd = ends[0];
    return true;
}
