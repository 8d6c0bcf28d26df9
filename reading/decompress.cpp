#include "reading/decompress.h"

#include "core/messages.h"

#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

constexpr unsigned char GZIP_MAGIC[] = {0x1f, 0x8b};
constexpr unsigned char ZSTD_MAGIC[] = {0x28, 0xb5, 0x2f, 0xfd};
constexpr std::size_t MAGIC_MAX = sizeof ZSTD_MAGIC;

// Compressed bytes per read, decompressed bytes per write.
constexpr std::size_t INPUT_CHUNK = std::size_t{256} << 10;
constexpr std::size_t OUTPUT_CHUNK = std::size_t{256} << 10;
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
    : kind_(kind), input_(input), output_(output), wake_(eventfd(0, EFD_CLOEXEC)), name_(name),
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
    if (error_.empty() || reader_gone_) return true;
    error = error_;
    return false;
}

void decompression::fail(const char* what) {
    if (error_.empty()) error_ = quoted_path(name_) + ": " + what;
}

void decompression::run() {
    if (kind_ == compression::gzip)
        decompress_gzip();
    else
        decompress_zstd();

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
        while (sigtimedwait(&pipe_signal, nullptr, &none) == SIGPIPE) {
        }
    }
}

long decompression::read_input(unsigned char* dest, std::size_t n) {
    if (!taken_.empty()) {
        const std::size_t k = std::min(n, taken_.size());
        std::memcpy(dest, taken_.data(), k);
        taken_.erase(0, k);
        return static_cast<long>(k);
    }
    for (;;) {
        if (stop_.load(std::memory_order_relaxed)) return -1;
        if (input_waits_) {
            // Wait for input, a stop, or the reader going away (an error
            // condition on the pipe's write end).
            pollfd fds[3] = {{input_, POLLIN, 0}, {wake_, POLLIN, 0}, {output_, 0, 0}};
            if (poll(fds, 3, -1) < 0) {
                if (errno == EINTR) continue;
                fail("read error: cannot wait for input");
                return -1;
            }
            if (fds[1].revents) return -1;
            if (fds[2].revents & (POLLERR | POLLHUP)) {
                reader_gone_ = true;
                return -1;
            }
            if (!fds[0].revents) continue;
        }
        const ssize_t got = ::read(input_, dest, n);
        if (got >= 0) return static_cast<long>(got);
        if (errno == EINTR || errno == EAGAIN) continue;
        const std::string reason = std::string("read error: ") + std::strerror(errno);
        fail(reason.c_str());
        return -1;
    }
}

bool decompression::write_output(const unsigned char* bytes, std::size_t n) {
    while (n > 0) {
        if (stop_.load(std::memory_order_relaxed)) return false;
        const ssize_t put = ::write(output_, bytes, n);
        if (put > 0) {
            bytes += put;
            n -= static_cast<std::size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && errno == EAGAIN) {
            pollfd fds[2] = {{output_, POLLOUT, 0}, {wake_, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && errno != EINTR) return false;
            if (fds[1].revents) return false;
            continue;  // room in the pipe, or an error the next write reports
        }
        // EPIPE: the reader closed its end.
        reader_gone_ = true;
        return false;
    }
    return true;
}

void decompression::decompress_gzip() {
    auto in = std::make_unique_for_overwrite<unsigned char[]>(INPUT_CHUNK);
    auto out = std::make_unique_for_overwrite<unsigned char[]>(OUTPUT_CHUNK);
    z_stream z{};
    // gzip members only (15-bit window, gzip wrapper); a member that ends
    // is followed by another or by the end of the file.
    if (inflateInit2(&z, 15 + 16) != Z_OK) {
        fail("cannot decompress gzip data: out of memory");
        return;
    }
    bool in_member = true;
    for (;;) {
        if (z.avail_in == 0) {
            const long got = read_input(in.get(), INPUT_CHUNK);
            if (got < 0) break;
            if (got == 0) {
                if (in_member) fail("truncated gzip data");
                break;
            }
            z.next_in = in.get();
            z.avail_in = static_cast<uInt>(got);
        }
        if (!in_member) {
            inflateReset(&z);
            in_member = true;
        }
        z.next_out = out.get();
        z.avail_out = static_cast<uInt>(OUTPUT_CHUNK);
        const int ret = inflate(&z, Z_NO_FLUSH);
        const std::size_t produced = OUTPUT_CHUNK - z.avail_out;
        if (produced > 0 && !write_output(out.get(), produced)) break;
        if (ret == Z_STREAM_END) {
            in_member = false;
        } else if (ret == Z_MEM_ERROR) {
            fail("cannot decompress gzip data: out of memory");
            break;
        } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
            fail("corrupt gzip data");
            break;
        }
    }
    inflateEnd(&z);
}

void decompression::decompress_zstd() {
    auto in = std::make_unique_for_overwrite<unsigned char[]>(INPUT_CHUNK);
    auto out = std::make_unique_for_overwrite<unsigned char[]>(OUTPUT_CHUNK);
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    if (!dctx) {
        fail("cannot decompress zstd data: out of memory");
        return;
    }
    ZSTD_inBuffer src{in.get(), 0, 0};
    // What the last call said is left of its frame: 0 once a frame is
    // complete and flushed, and before the first byte.
    std::size_t pending = 0;
    bool output_full = false;
    for (;;) {
        // A call that filled the output may hold more: flush it before
        // reading on, and before deciding the data are at their end.
        if (src.pos == src.size && !output_full) {
            const long got = read_input(in.get(), INPUT_CHUNK);
            if (got < 0) break;
            if (got == 0) {
                if (pending != 0) fail("truncated zstd data");
                break;
            }
            src = ZSTD_inBuffer{in.get(), static_cast<std::size_t>(got), 0};
        }
        ZSTD_outBuffer dst{out.get(), OUTPUT_CHUNK, 0};
        const std::size_t ret = ZSTD_decompressStream(dctx, &dst, &src);
        if (ZSTD_isError(ret)) {
            if (ZSTD_getErrorCode(ret) == ZSTD_error_memory_allocation)
                fail("cannot decompress zstd data: out of memory");
            else if (ZSTD_getErrorCode(ret) == ZSTD_error_frameParameter_windowTooLarge)
                fail("cannot decompress zstd data: its window is larger than 128 MiB");
            else
                fail("corrupt zstd data");
            break;
        }
        pending = ret;
        // A frame that is complete has nothing left to flush; a call on
        // nothing would begin the next frame's header.
        output_full = ret != 0 && dst.pos == dst.size;
        if (dst.pos > 0 && !write_output(out.get(), dst.pos)) break;
    }
    ZSTD_freeDCtx(dctx);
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
