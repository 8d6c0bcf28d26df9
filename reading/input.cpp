// Input: the descriptor, the one fixed buffer, pipes and the pread of a
// regular file's pieces on the pool.
#include "reading/reader_internal.h"

#include "core/messages.h"
#include "core/signal_mask.h"
#include "core/worker_pool.h"
#include "reading/decompress.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace reading_detail;

frame_stream::frame_stream() : frame_stream(shared_pool()) {}
frame_stream::frame_stream(worker_pool& pool) : state_(std::make_unique<reader_state>()) { state_->pool_ = &pool; }
frame_stream::~frame_stream() { close(); }

bool frame_stream::open(const std::string& path, std::string& error) { return state_->open(path, error); }
void frame_stream::attach(int fd, const std::string& display_name) { state_->attach(fd, display_name); }
void frame_stream::reattach(int fd) {
    const auto point_bytes = state_->window_point_bytes_;
    const std::string name = state_->name_;
    state_->attach(fd, name);
    state_->window_point_bytes_ = point_bytes;
}
bool frame_stream::open_descriptor(int fd, const std::string& display_name, std::string& error) {
    return state_->open_descriptor(fd, display_name, error);
}
void frame_stream::close() { state_->close(); }
void frame_stream::set_follow(int timeout_ms) { state_->follow_timeout_ms_ = timeout_ms; }
bool frame_stream::at_end() { return state_->at_end(); }
long frame_stream::frame_number() const { return state_->frame_number_; }
std::uint64_t frame_stream::bytes_consumed() const { return state_->bytes_consumed(); }
std::int64_t frame_stream::file_size() const { return state_->file_size_; }
const std::string& frame_stream::name() const { return state_->name_; }
void frame_stream::set_fast_path(bool enabled) { state_->fast_path_ = enabled; }
std::uint64_t frame_stream::points_read_in_parallel() const { return state_->parallel_points_; }
const std::string& frame_stream::error_message() const { return state_->error_; }

bool reader_state::open(const std::string& path, std::string& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = cannot_errno("open", path, errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        error = cannot_errno("open", path, EISDIR);
        return false;
    }
    return open_descriptor(fd, path, error);
}

bool reader_state::open_descriptor(int fd, const std::string& display_name, std::string& error) {
    // Compressed input is decompressed on a thread of its own into a pipe,
    // which is then read like any other.
    input_source source;
    if (!open_decompressed(fd, display_name, source, error)) return false;
    attach(source.fd, display_name);
    decompression_ = std::move(source.decompressor);
    if (!source.taken.empty()) preload(source.taken);
    return true;
}

void reader_state::attach(int fd, const std::string& display_name) {
    close();
    fd_ = fd;
    name_ = display_name;
    // Not cleared: only what has been read is ever looked at.
    if (!storage_) storage_ = make_large_array<char>(BUFFER_CAPACITY + BUFFER_PADDING);
    buf_ = pos_ = end_ = storage_.get();
    mark_end();
    source_done_ = eof_indicator_ = skip_pending_ = stopped_waiting_ = false;
    follow_timeout_ms_ = -1;
    buf_offset_ = read_offset_ = lines_read_ = line_start_before_buf_ = 0;
    frame_number_ = 0;
    window_point_bytes_ = 0;
    pending_piece_ = -1;
    parallel_points_ = 0;
    read_errno_ = 0;
    source_error_.clear();
    token_start_ = nullptr;
    error_.clear();
    struct stat st;
    const bool stat_ok = fstat(fd, &st) == 0;
    file_size_ = stat_ok && S_ISREG(st.st_mode) ? st.st_size : -1;
#ifdef F_SETPIPE_SZ
    // A larger pipe lets the writer run ahead: fewer, larger reads.
    if (stat_ok && S_ISFIFO(st.st_mode)) fcntl(fd, F_SETPIPE_SZ, static_cast<int>(PIPE_BUFFER));
#endif
    if (file_size_ >= 0) {
        const off_t at = lseek(fd, 0, SEEK_CUR);  // a descriptor handed over may be part-way in
        read_offset_ = at > 0 ? static_cast<std::uint64_t>(at) : 0;
    }
#ifdef POSIX_FADV_SEQUENTIAL
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

void reader_state::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    decompression_.reset();  // after the close, which ends its thread's writes
}

void reader_state::preload(const std::string& bytes) {
    char* fresh = end_;
    std::memcpy(fresh, bytes.data(), bytes.size());
    end_ += bytes.size();
    read_offset_ += bytes.size();
    std::uint64_t line_feeds;
    if (const char* stop = scan_read_bytes(fresh, bytes.size(), line_feeds)) {
        end_ = const_cast<char*>(stop);
        source_done_ = true;
    }
    lines_read_ += line_feeds;
    mark_end();
}

std::string reader_state::read_error_text() const {
    if (!source_error_.empty()) return source_error_;
    return printable_text(name_) + ": read error: " + std::strerror(read_errno_);
}

void reader_state::mark_end() { std::memset(end_, SENTINEL, BUFFER_PADDING); }

std::uint64_t reader_state::bytes_consumed() const { return buf_offset_ + static_cast<std::uint64_t>(pos_ - buf_); }

void reader_state::compact() {
    char* keep = pos_;
    if (token_start_ && token_start_ < keep && static_cast<std::size_t>(end_ - token_start_) < READ_CHUNK / 2)
        keep = token_start_;
    const std::size_t dropped = static_cast<std::size_t>(keep - buf_);
    if (dropped == 0) return;
    // Where the line of the first byte kept begins, if before the buffer.
    if (const void* last_lf = memrchr(buf_, '\n', dropped))
        line_start_before_buf_ = offset_of(static_cast<const char*>(last_lf)) + 1;
    const std::size_t kept = static_cast<std::size_t>(end_ - keep);
    std::memmove(buf_, keep, kept);
    buf_offset_ += dropped;
    pos_ -= dropped;
    if (token_start_) token_start_ = token_start_ >= keep ? token_start_ - dropped : nullptr;
    end_ = buf_ + kept;
    mark_end();
}

bool reader_state::fill() {
    if (source_done_) return false;
    // A regular file is read a piece at a time into the front of the buffer,
    // which then stays in cache for the copy, the scan and the parse.
    const std::size_t piece = file_size_ >= 0 ? READ_PIECE : READ_CHUNK;
    if (static_cast<std::size_t>(buf_ + BUFFER_CAPACITY - end_) < READ_CHUNK ||
        (file_size_ >= 0 && static_cast<std::size_t>(pos_ - buf_) >= piece))
        compact();
    const std::size_t room = std::min(piece, static_cast<std::size_t>(buf_ + BUFFER_CAPACITY - end_));
    if (room == 0) return false;  // the buffer is full of unread data
    ssize_t got;
    for (;;) {
        // A pipe is waited on where a stop signal can end the wait.
        if (file_size_ < 0 && !wait_for_input()) return false;
        // A regular file is read at an offset of our own, as the pieces are.
        got = file_size_ >= 0 ? ::pread(fd_, end_, room, static_cast<off_t>(read_offset_)) : ::read(fd_, end_, room);
        if (got < 0 && errno == EINTR) continue;
        if (got == 0 && file_size_ >= 0 && follow_timeout_ms_ >= 0) {
            if (wait_for_input()) continue;
            if (stopped_waiting_) return false;
        }
        break;
    }
    if (got <= 0) {
        if (got < 0)
            read_errno_ = errno;
        else if (decompression_ && !decompression_->finish(source_error_))
            read_errno_ = EIO;  // the data end where the compressed stream went wrong
        source_done_ = true;
        return false;
    }
    read_offset_ += static_cast<std::uint64_t>(got);
    char* fresh = end_;
    end_ += got;
    std::uint64_t line_feeds;
    if (const char* stop = scan_read_bytes(fresh, static_cast<std::size_t>(got), line_feeds)) {
        end_ = const_cast<char*>(stop);
        source_done_ = true;
    }
    lines_read_ += line_feeds;
    mark_end();
    return end_ > fresh;
}

// A pipe: until it has data. A followed regular file at its end: until it
// has grown, checked a few times a second, for at most the timeout.
bool reader_state::wait_for_input() {
    constexpr int FOLLOW_CHECK_MS = 100;
    if (file_size_ < 0) {
        for (;;) {
            const wait_outcome outcome = wait_readable_or_stop(fd_, -1);
            if (outcome == wait_outcome::ready) return true;
            if (outcome == wait_outcome::stopped) {
                stopped_waiting_ = true;
                return false;
            }
        }
    }
    for (int waited = 0; waited < follow_timeout_ms_;) {
        const int step = std::min(FOLLOW_CHECK_MS, follow_timeout_ms_ - waited);
        if (wait_readable_or_stop(-1, step) == wait_outcome::stopped) {
            stopped_waiting_ = true;
            return false;
        }
        waited += step;
        struct stat st;
        if (fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > read_offset_) return true;
    }
    return false;
}

namespace reading_detail {

// Reads [offset, offset + n) to dest; the bytes read (fewer at the end of
// the file); false after a read error.
bool read_at(int fd, char* dest, std::size_t n, std::uint64_t offset, std::size_t& got) {
    got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, dest + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace reading_detail

bool reader_state::ensure(std::size_t n) {
    const std::size_t unread = static_cast<std::size_t>(end_ - pos_);
    if (unread >= n) return true;
    // Make room for all that is asked at once, moving only the unread tail.
    if (static_cast<std::size_t>(buf_ + BUFFER_CAPACITY - end_) < n - unread) compact();
    while (static_cast<std::size_t>(end_ - pos_) < n) {
        // Look-ahead is a wish, not a need: from a pipe, take what is there
        // and wait only when nothing is, so a frame is processed as soon as
        // it has arrived.
        if (end_ > pos_ && !more_data_ready()) return false;
        if (!fill()) return false;
    }
    return true;
}

bool reader_state::more_data_ready() const {
    if (file_size_ >= 0) {
        // A regular file never keeps us waiting; a followed one only past its end.
        if (follow_timeout_ms_ < 0) return true;
        struct stat st;
        return fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > read_offset_;
    }
    pollfd ready{fd_, POLLIN, 0};
    return poll(&ready, 1, 0) > 0;
}

int reader_state::peek() {
    if (pos_ < end_) return static_cast<unsigned char>(*pos_);
    while (fill()) {
        if (pos_ < end_) return static_cast<unsigned char>(*pos_);
    }
    eof_indicator_ = true;
    return -1;
}
