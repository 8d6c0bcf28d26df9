#include "output/snapshot.h"

#include "core/large_memory.h"

#include "core/messages.h"
#include "core/signal_mask.h"
#include "core/worker_pool.h"
#include "output/number_text.h"
#include "output/output_file.h"

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <exception>
#include <stdexcept>
#include <cstdint>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

// Buffers a block's pieces are formatted into, 8 MiB at most each.
constexpr int PIECE_BUFFERS = 3;
constexpr char LINE_END[] = "\r\n";
constexpr char TIME_SEPARATOR[] = " ";
constexpr char FIELD_SEPARATOR[] = "  ";
constexpr std::size_t FIELD_MAX = EXPONENT_TEXT_MAX + sizeof FIELD_SEPARATOR - 1;

// The longest block of a frame of `points` points; also the longest piece
// of a block that holds `points` of its values (the first piece has the
// time line, the last one the line end).
constexpr std::size_t block_max(std::size_t points) {
    return EXPONENT_TEXT_MAX + sizeof TIME_SEPARATOR - 1 + 2 * (sizeof LINE_END - 1) + points * FIELD_MAX;
}

char* append(char* out, const char* text) {
    const std::size_t n = std::strlen(text);
    std::memcpy(out, text, n);
    return out + n;
}

}  // namespace


namespace {

constexpr int FORMAT_TASKS_PER_THREAD = 4;
constexpr int MAX_FORMAT_TASKS = 1024;

// The values of one piece of a block are split into ranges, one a task.
// With the fixed layout, every value of the piece prints with no sign, so
// each range's text starts at a place known in advance and goes straight
// there; a task whose range holds a value with a sign writes nothing and
// says so. Otherwise each range goes into its own region of the piece's
// buffer, one FIELD_MAX per value, and the regions are then closed up in
// order. A piece with a sign in it takes the second way alone: the pieces
// around it keep the fixed layout.
struct format_job {
    const double* sums;  // the piece's first value
    std::size_t points;  // and how many it has
    char* base;          // where the first value's text starts
    int tasks;
    bool fixed_layout;
    bool signed_value[MAX_FORMAT_TASKS];  // fixed layout: the range holds a value printed with a sign
    std::size_t length[MAX_FORMAT_TASKS];
};

constexpr std::size_t UNSIGNED_FIELD = UNSIGNED_EXPONENT_TEXT + sizeof FIELD_SEPARATOR - 1;

std::size_t range_start(std::size_t points, int task, int tasks) {
    return points * static_cast<std::size_t>(task) / static_cast<std::size_t>(tasks);
}

char* format_sums(const double* sums, std::size_t first, std::size_t last, char* out) {
    for (std::size_t p = first; p < last; ++p) {
        out = format_exponent(sums[p], out);
        out[0] = ' ';
        out[1] = ' ';
        out += 2;
    }
    return out;
}

bool prints_a_sign(double v) { return std::signbit(v) && !std::isnan(v); }

void format_range(void* context, int task) {
    format_job& job = *static_cast<format_job*>(context);
    const std::size_t first = range_start(job.points, task, job.tasks);
    const std::size_t last = range_start(job.points, task + 1, job.tasks);
    const double* sums = job.sums;
    if (job.fixed_layout) {
        job.signed_value[task] = std::any_of(sums + first, sums + last, prints_a_sign);
        if (!job.signed_value[task])
            format_sums(sums, first, last, job.base + static_cast<std::size_t>(first) * UNSIGNED_FIELD);
        return;
    }
    char* region = job.base + static_cast<std::size_t>(first) * FIELD_MAX;
    job.length[task] = static_cast<std::size_t>(format_sums(sums, first, last, region) - region);
}

}  // namespace

namespace {

// What a block cut short may hold: a prefix of
//   NUMBER " " CR LF (NUMBER "  ")^points CR LF
// where NUMBER is the exponent form: an optional '-', a digit, '.', six
// digits (or #INF00 / #QNAN0), 'e', a sign and three digits.
class block_prefix_check {
public:
    explicit block_prefix_check(std::size_t points) : points_(points) {}

    void feed(const char* data, std::size_t size) {
        for (std::size_t i = 0; i < size && phase_ != phase::rejected; ++i) step(data[i]);
        seen_ += size;
    }

    // Everything fed is a non-empty part of a block, short of its end, or a
    // block torn while its parts were written at their offsets.
    bool cut_short() const { return seen_ > 0 && phase_ != phase::rejected && phase_ != phase::complete; }

private:
    enum class phase {
        time_number,
        time_blank,
        time_cr,
        time_lf,
        value_number,
        value_blank1,
        value_blank2,
        end_cr,
        end_lf,
        torn,  // holes among the values: parts written at their offsets by several writers, stopped
        complete,
        rejected
    };

    // A value character of a block written in parts at their offsets, or a
    // hole (a NUL byte: a part never written).
    static bool torn_char(char c) {
        return c == '\0' || c == ' ' || digit(c) || c == '.' || c == 'e' || c == '+' || c == '-' || c == '#' ||
               c == 'I' || c == 'N' || c == 'F' || c == 'Q' || c == 'A';
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // One character of a number; true when the number is complete.
    bool number_char(char c) {
        if (at_ == 0 && !signed_ && c == '-') {
            signed_ = true;
            return false;
        }
        bool fits;
        switch (at_) {
            case 0: fits = digit(c); break;
            case 1: fits = c == '.'; break;
            case 2:
                special_ = c == '#' ? "#" : nullptr;
                fits = c == '#' || digit(c);
                break;
            case 3:
                if (special_ == nullptr) {
                    fits = digit(c);
                } else {
                    special_ = c == 'I' ? "#INF00" : c == 'Q' ? "#QNAN0" : nullptr;
                    fits = special_ != nullptr;
                }
                break;
            case 4:
            case 5:
            case 6:
            case 7: fits = special_ != nullptr ? c == special_[at_ - 2] : digit(c); break;
            case 8: fits = c == 'e'; break;
            case 9: fits = c == '+' || c == '-'; break;
            default: fits = digit(c); break;
        }
        if (!fits) {
            phase_ = phase::rejected;
            return false;
        }
        if (++at_ < 13) return false;
        at_ = 0;
        signed_ = false;
        return true;
    }

    void step(char c) {
        // Once the time line is whole, a hole means a block whose parts were
        // being written at their offsets (its line end comes last): what
        // follows may be any of its values, or more holes.
        if (c == '\0' && phase_ >= phase::value_number && phase_ <= phase::value_blank2) {
            phase_ = phase::torn;
            return;
        }
        switch (phase_) {
            case phase::time_number:
                if (number_char(c)) phase_ = phase::time_blank;
                return;
            case phase::time_blank: phase_ = c == ' ' ? phase::time_cr : phase::rejected; return;
            case phase::time_cr: phase_ = c == '\r' ? phase::time_lf : phase::rejected; return;
            case phase::time_lf:
                phase_ = c != '\n' ? phase::rejected : points_ == 0 ? phase::end_cr : phase::value_number;
                return;
            case phase::value_number:
                if (number_char(c)) phase_ = phase::value_blank1;
                return;
            case phase::value_blank1: phase_ = c == ' ' ? phase::value_blank2 : phase::rejected; return;
            case phase::value_blank2:
                if (c != ' ') {
                    phase_ = phase::rejected;
                    return;
                }
                phase_ = ++values_ == points_ ? phase::end_cr : phase::value_number;
                return;
            case phase::end_cr: phase_ = c == '\r' ? phase::end_lf : phase::rejected; return;
            case phase::end_lf: phase_ = c == '\n' ? phase::complete : phase::rejected; return;
            case phase::torn:
                if (!torn_char(c)) phase_ = phase::rejected;
                return;
            case phase::complete: phase_ = phase::rejected; return;
            case phase::rejected: return;
        }
    }

    std::size_t points_;
    std::size_t values_ = 0;
    std::size_t seen_ = 0;
    phase phase_ = phase::time_number;
    int at_ = 0;  // place within the current number, after its sign
    bool signed_ = false;
    const char* special_ = nullptr;  // #INF00 or #QNAN0 when the places after the point spell one
};

}  // namespace

bool is_cut_short_block(const char* text, std::size_t size, std::size_t points) {
    block_prefix_check check(points);
    check.feed(text, size);
    return check.cut_short();
}

namespace {

constexpr char BLOCK_END[] = "  \r\n";  // how a whole block ends
constexpr std::size_t TAIL_CHUNK = 64 * 1024;

// Reads exactly size bytes at offset; false on any shortfall.
bool read_at(int fd, char* out, std::size_t size, off_t offset) {
    while (size > 0) {
        const ssize_t got = ::pread(fd, out, size, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        size -= static_cast<std::size_t>(got);
        offset += got;
    }
    return true;
}

// Where a block cut short starts at the end of a file of `size` bytes, or
// -1 when the end is a whole block or anything else. Reads backwards from
// the end for the last end of a block, at most one block's length, then
// checks what follows it.
off_t cut_short_block_start(int fd, off_t size, std::size_t points, char* buffer) {
    const off_t longest = static_cast<off_t>(block_max(points));
    const off_t marker = static_cast<off_t>(sizeof BLOCK_END - 1);
    // The usual case, a file that ends in a whole block, in one small read.
    if (size >= marker && read_at(fd, buffer, static_cast<std::size_t>(marker), size - marker) &&
        std::memcmp(buffer, BLOCK_END, static_cast<std::size_t>(marker)) == 0)
        return -1;
    off_t tail_start = -1;
    // Chunks overlap by the marker's length less one so that a marker
    // across two chunks is seen.
    for (off_t hi = size; tail_start < 0;) {
        const off_t lo = std::max<off_t>(0, hi - static_cast<off_t>(TAIL_CHUNK));
        const std::size_t n = static_cast<std::size_t>(hi - lo);
        if (!read_at(fd, buffer, n, lo)) return -1;
        for (std::size_t end = n; end >= static_cast<std::size_t>(marker); --end) {
            if (std::memcmp(buffer + end - marker, BLOCK_END, static_cast<std::size_t>(marker)) == 0) {
                tail_start = lo + static_cast<off_t>(end);
                break;
            }
        }
        if (tail_start >= 0) break;
        if (lo == 0) {
            tail_start = 0;
            break;
        }
        if (size - lo >= longest + marker) return -1;  // longer than any block
        hi = lo + marker - 1;
    }
    if (tail_start == size || size - tail_start >= longest) return -1;
    block_prefix_check check(points);
    for (off_t at = tail_start; at < size;) {
        const std::size_t n = static_cast<std::size_t>(std::min<off_t>(size - at, static_cast<off_t>(TAIL_CHUNK)));
        if (!read_at(fd, buffer, n, at)) return -1;
        check.feed(buffer, n);
        at += static_cast<off_t>(n);
    }
    return check.cut_short() ? tail_start : -1;
}

}  // namespace

off_t cut_short_block_at_end(int fd, off_t size, std::size_t points) {
    std::unique_ptr<char[]> buffer(new char[TAIL_CHUNK]);
    return cut_short_block_start(fd, size, points, buffer.get());
}

namespace {

std::string not_regular(const std::string& name, mode_t mode) {
    return cannot("open", name, std::string("not a regular file (") + file_kind(mode) + ")");
}

}  // namespace

bool open_snapshot(const std::string& name, bool append, int& fd, bool& created, bool& readable, std::string& error) {
    const int flags = (append ? O_APPEND : 0) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    for (;;) {
        created = false;
        readable = true;
        fd = ::open(name.c_str(), flags | O_RDWR);
        if (fd < 0 && errno == EACCES) {
            readable = false;
            fd = ::open(name.c_str(), flags | O_WRONLY);
        }
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(name.c_str(), flags | O_RDWR | O_CREAT | O_EXCL, 0666);
            if (fd < 0 && errno == EEXIST) continue;  // made by another run meanwhile
            created = fd >= 0;
        }
        if (fd < 0) {
            const int failure = errno;
            struct stat st;
            if ((failure == ELOOP || failure == ENXIO || failure == EWOULDBLOCK) && ::lstat(name.c_str(), &st) == 0 &&
                !S_ISREG(st.st_mode))
                error = not_regular(name, st.st_mode);
            else
                error = cannot_errno("open", name, failure);
            return false;
        }
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            error = cannot_errno("open", name, errno);
            ::close(fd);
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            error = S_ISDIR(st.st_mode) ? cannot_errno("open", name, EISDIR) : not_regular(name, st.st_mode);
            ::close(fd);
            return false;
        }
        const int now = ::fcntl(fd, F_GETFL);
        if (now < 0 || ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK) != 0) {
            error = cannot_errno("open", name, errno);
            ::close(fd);
            return false;
        }
        return true;
    }
}

namespace {

bool lock_file(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX) == 0) return true;
        if (errno != EINTR) return false;
    }
}

}  // namespace

bool still_named(int fd, const std::string& name) {
    struct stat mine, named;
    return ::fstat(fd, &mine) == 0 && mine.st_nlink > 0 && ::lstat(name.c_str(), &named) == 0 &&
           mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

bool holds_blocks(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

namespace {

// A slow write (snapshot_faults) goes in parts of a sixteenth of a block of
// values with no sign: sixteen parts for such a block of one piece, and one
// more at most for each further piece.
constexpr std::size_t SLOW_WRITE_PARTS = 16;

// The length of a block of `points` values when neither they nor the time
// print a sign.
std::size_t unsigned_block_length(std::size_t points) {
    return UNSIGNED_EXPONENT_TEXT + sizeof TIME_SEPARATOR - 1 + 2 * (sizeof LINE_END - 1) + points * UNSIGNED_FIELD;
}

// Appends one piece of a block; `written` counts the block's bytes in the
// file so far, this piece's included, also on failure. With the slow-write
// hook the piece goes in parts of at most `part` bytes, with a pause
// before every part but the block's first.
bool write_piece(int fd, const char* text, std::size_t size, int pause_ms, std::size_t part, std::size_t& written) {
    if (pause_ms <= 0) part = size;
    for (std::size_t done = 0; done < size;) {
        if (pause_ms > 0 && written > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        std::size_t put = 0;
        const bool ok = write_all(fd, text + done, std::min(part, size - done), put);
        done += put;
        written += put;
        if (!ok) return false;
    }
    return true;
}

// A piece handed to the file while the next one is formatted: in write,
// one task of the formatting job writes it while the others format, so that
// the two take the time of the longer instead of the sum of both; in a
// streamed block, the writer's own thread writes it while the run reads on.
struct piece_write {
    int fd;
    const char* text;
    std::size_t size;
    int pause_ms;
    std::size_t part;
    std::size_t* written;  // the block's bytes in the file so far
    bool ok = true;
    int failure = 0;  // errno of a failed write, which belongs to the thread that wrote

    void run() {
        ok = write_piece(fd, text, size, pause_ms, part, *written);
        if (!ok) failure = errno;
    }
};

struct write_and_format_job {
    format_job* format;
    piece_write* write;
};

// Task 0 writes; the others format the ranges of the next piece.
void write_or_format_range(void* context, int task) {
    write_and_format_job& job = *static_cast<write_and_format_job*>(context);
    if (task == 0)
        job.write->run();
    else
        format_range(job.format, task - 1);
}

// Formats `count` sums, each followed by the field separator, at out, on
// all the pool's threads, and meanwhile makes the write `write` (when there
// is one) on one of them; returns the end of the text. out has room for
// count * FIELD_MAX characters.
char* format_values(format_job& job, const double* sums, std::size_t count, char* out, piece_write* write) {
    worker_pool& pool = shared_pool();
    if (pool.threads() == 1) {
        if (write != nullptr) write->run();
        return format_sums(sums, 0, count, out);
    }
    job.sums = sums;
    job.points = count;
    job.base = out;
    job.tasks = std::min(MAX_FORMAT_TASKS, pool.threads() * FORMAT_TASKS_PER_THREAD);
    job.fixed_layout = true;
    if (write != nullptr) {
        write_and_format_job both{&job, write};
        pool.run(job.tasks + 1, write_or_format_range, &both);
    } else {
        pool.run(job.tasks, format_range, &job);
    }
    if (std::none_of(job.signed_value, job.signed_value + job.tasks, [](bool s) { return s; }))
        return out + count * UNSIGNED_FIELD;
    job.fixed_layout = false;
    pool.run(job.tasks, format_range, &job);
    for (int t = 0; t < job.tasks; ++t) {
        std::memmove(out, job.base + range_start(count, t, job.tasks) * FIELD_MAX, job.length[t]);
        out += job.length[t];
    }
    return out;
}

// The longest piece of a block. A longer block is formatted and written in
// consecutive pieces of as many values as fit in this, so that a large
// grid's block (15 bytes a point: 252 MB for 256^3) never sits in memory
// whole; a 64^3 block (3.9 MB) is one piece. A writer holds three pieces
// at most, 24 MiB: those being written and the next. On a 256^3 block the
// writes then take about as long as with pieces twice as long, and less
// than with pieces half as long or with the block whole in one write.
constexpr std::size_t PIECE_BYTES = std::size_t{8} << 20;
constexpr std::size_t PIECE_POINTS = (PIECE_BYTES - block_max(0)) / FIELD_MAX;
static_assert(block_max(PIECE_POINTS) <= PIECE_BYTES);

// A block written to its file whose flush to storage is still running on
// its own thread, so the run goes on meanwhile. Its outcome is taken up
// before the next block is written to the same file, at the first write
// after the flush is done, and when the run ends. Flushes of different
// files run at once: a schedule whose checkpoints come close together need
// not wait at each block for the one before to reach the disk.
struct pending_flush {
    std::thread flusher;
    std::atomic<bool> done{false};  // the flush has ended
    std::uint64_t order = 0;        // when it began, among this writer's
    int fd = -1;
    std::string name;
    off_t start = 0;       // where the block starts in the file
    off_t end = 0;         // and where it ends
    bool created = false;  // the file was made for this block
    int flush_errno = 0;   // set by the flush
    int forced_errno = 0;  // the flush fails with this (a test hook)

    // A flush still running when the program ends is waited for.
    ~pending_flush() {
        if (flusher.joinable()) flusher.join();
        if (fd >= 0) ::close(fd);
    }
};

// Makes a delayed failure (a full disk on a network file system) show while
// the block can still be taken back.
void flush_block(pending_flush* flush) {
    if (::fsync(flush->fd) != 0 && errno != EINVAL && errno != EROFS) flush->flush_errno = errno;
    if (flush->forced_errno != 0) flush->flush_errno = flush->forced_errno;
    flush->done.store(true, std::memory_order_release);
}

// Cuts the file back to `start`, which the caller found under the lock it
// holds, and removes a file this run made that is left empty.
bool cut_back(int fd, const std::string& name, off_t start, bool created) {
    if (::ftruncate(fd, start) != 0) return false;
    if (created && start == 0 && still_named(fd, name)) ::unlink(name.c_str());
    return true;
}

// The file a block goes into, open and locked, while the block is written.
struct block_file {
    int fd = -1;
    std::string name;
    bool created = false;  // made for this block
    bool locked = false;   // flock may be refused (a file system without it): the block goes in anyway
    off_t start = 0;       // where the block starts
    std::size_t written = 0;  // the block's bytes in the file so far
};

// Takes the block back out of its file (a file made for it goes) and
// closes the file, which releases the lock; false when it could not be
// cut back. Stop signals are held by the caller.
bool take_back(block_file& file) {
    const bool cut = (file.written == 0 && !file.created) || cut_back(file.fd, file.name, file.start, file.created);
    ::close(file.fd);
    file.fd = -1;
    return cut;
}

// A write of the block that failed with `failure`: error says so, and the
// block comes back out.
void abandon(block_file& file, int failure, std::string& error) {
    error = cannot_errno("write", file.name, failure);
    if (!take_back(file)) error += " (and the partial block could not be removed)";
}

// Flushes that may be pending at once: one for each file of the usual
// schedule and a few more; a write beyond that takes up the oldest first.
constexpr int MAX_PENDING_FLUSHES = 8;

// Waits for a pending flush and ends it: a block whose flush failed comes
// back out, but only if it is still the file's last (a block another run
// appended behind it is never touched); the file is closed.
bool take_up(pending_flush& flush, std::string& error) {
    if (flush.flusher.joinable()) flush.flusher.join();
    bool ok = true;
    if (flush.flush_errno != 0) {
        stop_signals_held hold;
        error = cannot_errno("write", flush.name, flush.flush_errno);
        const bool locked = lock_file(flush.fd);
        struct stat st;
        if (::fstat(flush.fd, &st) != 0 || st.st_size != flush.end)
            error += " (the block was left in the file: more has been written to it since)";
        else if (!cut_back(flush.fd, flush.name, flush.start, flush.created))
            error += " (and the block could not be removed)";
        if (locked) ::flock(flush.fd, LOCK_UN);
        ok = false;
    }
    if (::close(flush.fd) != 0 && errno != EINTR && ok) {
        error = cannot_errno("write", flush.name, errno);
        ok = false;
    }
    flush.fd = -1;
    return ok;
}

// Whether a pending flush is of the file `name` (by name, or by the file
// the name leads to now).
bool flush_of(const pending_flush& flush, const std::string& name) {
    if (flush.name == name) return true;
    struct stat named, mine;
    return ::stat(name.c_str(), &named) == 0 && ::fstat(flush.fd, &mine) == 0 && named.st_dev == mine.st_dev &&
           named.st_ino == mine.st_ino;
}

}  // namespace

struct snapshot_writer::state {
    std::size_t points;
    std::size_t piece_points;  // values a piece holds, the last one fewer
    std::size_t piece_size;    // the longest piece
    // Pieces go into the buffers in turn, so that one is written while the
    // next is formatted; of a block streamed with its frame, two full
    // pieces may wait for the writer's thread while the run reads on. The
    // others are made when a block first needs them.
    static constexpr int K = PIECE_BUFFERS;
    large_array<char> piece[K];
    int last_piece = 1;            // the buffer the last piece went into
    std::unique_ptr<char[]> tail;  // for reading back the end of a file
    std::string whole;             // format_block's, made only when it is called
    format_job format;
    // A block of one piece is appended on a thread of its own while the
    // run reads on; what it found is taken up by settle().
    std::thread appender;
    bool appending = false;
    bool appended_ok = true;
    std::string append_error;
    std::string append_warning;
    std::exception_ptr append_failure;  // what the appending thread threw
    bool append_block(const std::string& name, const char* text, std::size_t size, pending_flush* place,
                      std::string& error, std::string* warning);
    pending_flush flushes[MAX_PENDING_FLUSHES];
    std::uint64_t flushes_begun = 0;
    pending_flush* free_flush() {
        for (pending_flush& f : flushes)
            if (f.fd < 0) return &f;
        return nullptr;
    }
    // Takes up the pending flushes that `wanted` picks, earliest first; the
    // error is that of the earliest that failed.
    template <class Pick>
    bool take_up_flushes(Pick wanted, std::string& error) {
        bool ok = true;
        for (;;) {
            pending_flush* next = nullptr;
            for (pending_flush& f : flushes)
                if (f.fd >= 0 && wanted(f) && (!next || f.order < next->order)) next = &f;
            if (!next) return ok;
            std::string failure;
            if (!take_up(*next, failure) && ok) {
                error = failure;
                ok = false;
            }
        }
    }
    int slow_write_ms = 0;
    std::size_t slow_write_part = 0;
    // The block being formatted by start_block and next_piece: its time and
    // sums, the first value of its next piece, and whether any piece is left.
    double time = 0.0;
    const double* sums = nullptr;
    std::size_t next_point = 0;
    bool pieces_left = false;

    // The text of the piece being made, in piece[last_piece].
    std::size_t filled = 0;
    char* piece_text() { return piece[last_piece].get(); }
    // Starts a piece in the buffer the last one is not in.
    void new_piece() {
        last_piece = (last_piece + 1) % K;
        if (!piece[last_piece]) piece[last_piece] = make_large_array<char>(piece_size);
        filled = 0;
    }
    void put(const char* text) { filled = static_cast<std::size_t>(append(piece_text() + filled, text) - piece_text()); }
    void put_time_line(double t) {
        filled = static_cast<std::size_t>(format_exponent(t, piece_text() + filled) - piece_text());
        put(TIME_SEPARATOR);
        put(LINE_END);
    }
    // Formats `count` values after the piece's text, while `write` (if any) runs.
    void put_values(const double* values, std::size_t count, piece_write* write) {
        char* const start = piece_text();
        filled = static_cast<std::size_t>(format_values(format, values, count, start + filled, write) - start);
    }
    piece_write write_of(block_file& file, const char* text, std::size_t size) {
        return piece_write{file.fd, text, size, slow_write_ms, slow_write_part, &file.written};
    }

    // Formats the next piece into the buffer the last one is not in, while
    // `write` (if any) runs; 0 when the block is done.
    std::size_t format_piece(piece_write* write, const char** text);

    // Before a block: the flushes that must be taken up first are, and
    // `place` is where its own flush goes.
    bool make_way(const std::string& name, pending_flush*& place, std::string& error);
    // Opens the block's file, takes its lock and finds its end, removing a
    // block cut short there (the warning goes to `warning` when given, else
    // to stderr at once). Stop signals are held by the caller.
    bool open_at_end(const std::string& name, block_file& file, std::string& error, std::string* warning);
    // The block is whole in its file: the lock goes, its flush begins.
    void begin_flush(block_file& file, pending_flush* place);

    // The block open_block began: its file, the values in it so far, those
    // in its current piece, and where the block's flush goes.
    bool streaming = false;
    block_file stream;
    std::size_t stream_values = 0;
    std::size_t piece_values = 0;
    pending_flush* stream_flush = nullptr;
    void not_streaming(const char* call) const {
        if (streaming) throw std::logic_error(std::string("snapshot_writer::") + call + " while a block is open");
    }

    // A streamed block's full pieces are written on a thread of the
    // writer's own, started with its first block of several pieces, while
    // the run reads the next slab and formats the next piece in a free
    // buffer. Pieces handed over wait in order (a ring of K - 1 at most);
    // a buffer takes a piece again only once its write has ended. A failed write
    // leaves its errno for the run's next call, and the thread writes
    // nothing more of the block.
    std::thread piece_writer;
    std::mutex piece_mutex;
    std::condition_variable piece_handed, piece_written;
    piece_write handed_q[K]{};  // handed over, their writes not ended: from q_head on, q_count of them
    int q_head = 0;
    int q_count = 0;
    bool piece_writer_ends = false;
    int piece_failure = 0;  // errno of the block's write that failed, or 0
    void write_handed_pieces();
    void start_piece_writer();
    void end_piece_writer();
    // Gives the full piece in the current buffer to the thread (written here
    // when no thread could be had); the thread must have none pending.
    void hand_over_piece();
    // Waits until no piece is pending; the block's write failure, or 0.
    int wait_for_pieces();
    int wait_for_room();
    int piece_failure_so_far();
    // The block fails with a write's errno: it comes back out.
    bool fail_stream(int failure, std::string& error);
    // Waits for the pending write and takes the block back out; false, with
    // the reason in error, when a write of it had failed.
    bool cancel_stream(std::string& error);
};

void snapshot_writer::state::write_handed_pieces() {
    std::unique_lock<std::mutex> lock(piece_mutex);
    for (;;) {
        piece_handed.wait(lock, [this] { return q_count > 0 || piece_writer_ends; });
        if (q_count == 0) return;
        piece_write& handed = handed_q[q_head];
        const bool skip = piece_failure != 0;
        lock.unlock();
        if (!skip) handed.run();
        lock.lock();
        if (!handed.ok && piece_failure == 0) piece_failure = handed.failure;
        q_head = (q_head + 1) % K;
        --q_count;
        piece_written.notify_all();
    }
}

void snapshot_writer::state::start_piece_writer() {
    if (piece_writer.joinable()) return;
    try {
        piece_writer = start_quiet_thread([this] { write_handed_pieces(); });
    } catch (const std::system_error&) {
        // No thread to be had: the pieces are written on the run's thread.
    }
}

void snapshot_writer::state::end_piece_writer() {
    if (!piece_writer.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(piece_mutex);
        piece_writer_ends = true;
    }
    piece_handed.notify_one();
    piece_writer.join();
}

void snapshot_writer::state::hand_over_piece() {
    piece_write piece = write_of(stream, piece_text(), filled);
    if (!piece_writer.joinable()) {
        stop_signals_held hold;
        piece.run();
        if (!piece.ok) piece_failure = piece.failure;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(piece_mutex);
        handed_q[(q_head + q_count) % K] = piece;
        ++q_count;
    }
    piece_handed.notify_one();
}

int snapshot_writer::state::wait_for_pieces() {
    std::unique_lock<std::mutex> lock(piece_mutex);
    piece_written.wait(lock, [this] { return q_count == 0; });
    return piece_failure;
}
// Waits until a buffer is free for the next piece (at most K - 1 handed
// over: the next piece is formatted into the K-th).
int snapshot_writer::state::wait_for_room() {
    std::unique_lock<std::mutex> lock(piece_mutex);
    piece_written.wait(lock, [this] { return q_count <= K - 2; });
    return piece_failure;
}

int snapshot_writer::state::piece_failure_so_far() {
    std::lock_guard<std::mutex> lock(piece_mutex);
    return piece_failure;
}

bool snapshot_writer::state::fail_stream(int failure, std::string& error) {
    streaming = false;
    stop_signals_held hold;
    abandon(stream, failure, error);
    return false;
}

bool snapshot_writer::state::cancel_stream(std::string& error) {
    if (!streaming) return true;
    streaming = false;
    const int failure = wait_for_pieces();
    stop_signals_held hold;
    if (failure != 0) {
        abandon(stream, failure, error);
        return false;
    }
    take_back(stream);
    return true;
}

snapshot_writer::snapshot_writer(std::size_t points, const snapshot_faults& faults)
    : state_(std::make_unique<state>()) {
    state_->points = points;
    state_->piece_points = faults.piece_points > 0 ? faults.piece_points : PIECE_POINTS;
    state_->piece_size = block_max(std::min(points, state_->piece_points));
    state_->piece[0] = make_large_array<char>(state_->piece_size);
    state_->tail.reset(new char[TAIL_CHUNK]);
    state_->slow_write_ms = std::max(0, faults.slow_write_ms);
    state_->slow_write_part = (unsigned_block_length(points) + SLOW_WRITE_PARTS - 1) / SLOW_WRITE_PARTS;
    for (pending_flush& f : state_->flushes) f.forced_errno = std::max(0, faults.flush_errno);
}

snapshot_writer::~snapshot_writer() {
    cancel_block();
    state_->end_piece_writer();
    if (state_->appending) state_->appender.join();
}

void snapshot_writer::start_block(double time, const double* sums) {
    state_->not_streaming("start_block");
    state_->time = time;
    state_->sums = sums;
    state_->next_point = 0;
    state_->pieces_left = true;
    state_->last_piece = 1;  // a block of one piece uses the first buffer alone
}

std::size_t snapshot_writer::state::format_piece(piece_write* write, const char** text) {
    if (!pieces_left) {
        if (write != nullptr) write->run();
        return 0;
    }
    new_piece();
    const std::size_t first = next_point;
    if (first == 0) put_time_line(time);
    const std::size_t last = first + std::min(piece_points, points - first);
    put_values(sums + first, last - first, write);
    next_point = last;
    if (last == points) {
        put(LINE_END);
        pieces_left = false;
    }
    *text = piece_text();
    return filled;
}

std::size_t snapshot_writer::next_piece(const char** text) {
    state_->not_streaming("next_piece");
    return state_->format_piece(nullptr, text);
}

std::size_t snapshot_writer::format_block(double time, const double* sums, const char** text) {
    std::string& whole = state_->whole;
    whole.clear();
    start_block(time, sums);
    const char* piece;
    for (std::size_t size; (size = next_piece(&piece)) > 0;) whole.append(piece, size);
    *text = whole.data();
    return whole.size();
}

bool snapshot_writer::finish(std::string& error) {
    std::string cancel_error;
    const bool cancelled = state_->cancel_stream(cancel_error);
    const bool appended = settle(error);
    std::string flush_error;
    const bool flushed = state_->take_up_flushes([](const pending_flush&) { return true; }, flush_error);
    if (appended && !flushed) error = flush_error;
    // A block still open began after every other block: its failure is the latest.
    if (appended && flushed && !cancelled) error = cancel_error;
    return appended && flushed && cancelled;
}

bool snapshot_writer::state::make_way(const std::string& name, pending_flush*& place, std::string& error) {
    // A flush of this file is taken up first (its block can come back out
    // only while it is the file's last), and so is every flush that has
    // ended, so that a failure shows as soon as it is known; flushes of
    // other files still running go on.
    auto ended_or_this_file = [&name](const pending_flush& f) {
        return f.done.load(std::memory_order_acquire) || flush_of(f, name);
    };
    if (!take_up_flushes(ended_or_this_file, error)) return false;
    // Room for this block's flush: the oldest pending one is taken up when
    // every place is taken.
    place = free_flush();
    if (!place) {
        std::uint64_t oldest = ~std::uint64_t{0};
        for (const pending_flush& f : flushes) oldest = std::min(oldest, f.order);
        if (!take_up_flushes([oldest](const pending_flush& f) { return f.order == oldest; }, error)) return false;
        place = free_flush();
    }
    // Every buffer of a block of several pieces is made before the file is
    // opened: nothing is allocated while a block is half written.
    for (int b = 1; b < K; ++b)
        if (points > piece_points && !piece[b]) piece[b] = make_large_array<char>(piece_size);
    return true;
}

bool snapshot_writer::write(const std::string& name, double time, const double* sums, std::string& error) {
    state_->not_streaming("write");
    if (!settle(error)) return false;
    pending_flush* place;
    if (!state_->make_way(name, place, error)) return false;
    // The first piece (for most grids the whole block) is formatted before
    // the file is opened, so that the lock is held only for its write.
    start_block(time, sums);
    const char* text;
    std::size_t size = next_piece(&text);

    if (state_->pieces_left) return state_->append_block(name, text, size, place, error, nullptr);
    // One piece, formatted: it goes to the file while the run reads on.
    state_->appending = true;
    state_->append_error.clear();
    state_->append_warning.clear();
    state_->append_failure = nullptr;
    try {
        state* const st = state_.get();
        st->appender = start_quiet_thread([st, name, text, size, place] {
            // Out of the thread an exception would end the process: settle()
            // throws it on the run's thread.
            try {
                st->appended_ok = st->append_block(name, text, size, place, st->append_error, &st->append_warning);
            } catch (...) {
                st->appended_ok = false;
                st->append_failure = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        state_->appending = false;  // no thread to be had: append here
        return state_->append_block(name, text, size, place, error, nullptr);
    }
    return true;
}

bool snapshot_writer::settle(std::string& error) {
    if (!state_->appending) return true;
    state_->appender.join();
    state_->appending = false;
    if (state_->append_failure) {
        std::exception_ptr failure = nullptr;
        std::swap(failure, state_->append_failure);
        std::rethrow_exception(failure);
    }
    if (!state_->append_warning.empty()) report_warning(state_->append_warning);
    if (state_->appended_ok) return true;
    error = state_->append_error;
    return false;
}

// Appends a formatted first piece, and the block's further pieces, to the
// file under its lock; a warning about a block cut short that it removed
// goes to `warning` when given, else to stderr at once.
bool snapshot_writer::state::append_block(const std::string& name, const char* text, std::size_t size,
                                          pending_flush* place, std::string& error, std::string* warning) {
    // From the open to the unlock nothing stops the run: a stop signal
    // waits until the block is whole or taken back out.
    stop_signals_held hold;
    block_file file;
    if (!open_at_end(name, file, error, warning)) return false;
    // Piece after piece, all under the same lock, each written while the
    // next is formatted: a failure in any of them takes every byte of the
    // block back out.
    for (;;) {
        piece_write piece = write_of(file, text, size);
        size = format_piece(&piece, &text);
        if (!piece.ok) {
            abandon(file, piece.failure, error);
            return false;
        }
        if (size == 0) break;
    }
    begin_flush(file, place);
    return true;
}

bool snapshot_writer::state::open_at_end(const std::string& name, block_file& file, std::string& error,
                                         std::string* warning) {
    file = block_file{};
    file.name = name;
    bool readable;
    if (!open_snapshot(name, true, file.fd, file.created, readable, error)) return false;
    // Another run that made the file and then took it away again (its
    // block failed) leaves this one with a file of no name: open again.
    file.locked = lock_file(file.fd);
    while (file.locked && !still_named(file.fd, name)) {
        ::close(file.fd);
        if (!open_snapshot(name, true, file.fd, file.created, readable, error)) return false;
        file.locked = lock_file(file.fd);
    }
    // Under the lock: the end of the file is where this block goes.
    off_t start = ::lseek(file.fd, 0, SEEK_END);
    if (start < 0) {
        error = cannot_errno("write", name, errno);
        ::close(file.fd);
        return false;
    }
    if (readable && start > 0) {
        const off_t cut = cut_short_block_start(file.fd, start, points, tail.get());
        if (cut >= 0 && ::ftruncate(file.fd, cut) == 0) {
            std::string removed = removed_cut_short_block(name, static_cast<long long>(start - cut));
            if (warning != nullptr)
                *warning = std::move(removed);
            else
                report_warning(removed);
            start = cut;
        }
    }
    file.start = start;
    return true;
}

void snapshot_writer::state::begin_flush(block_file& file, pending_flush* place) {
    if (file.locked) ::flock(file.fd, LOCK_UN);
    pending_flush& flush = *place;
    flush.done.store(false, std::memory_order_relaxed);
    flush.order = ++flushes_begun;
    flush.fd = file.fd;
    flush.name = file.name;
    flush.start = file.start;
    flush.end = file.start + static_cast<off_t>(file.written);
    flush.created = file.created;
    flush.flush_errno = 0;
    file.fd = -1;
    try {
        flush.flusher = start_quiet_thread([&flush] { flush_block(&flush); });
    } catch (const std::system_error&) {
        flush_block(&flush);  // no thread to be had: flush here
    }
}

bool snapshot_writer::open_block(const std::string& name, double time, std::string& error) {
    state& st = *state_;
    st.not_streaming("open_block");
    if (!settle(error)) return false;
    pending_flush* place;
    if (!st.make_way(name, place, error)) return false;
    if (st.points > st.piece_points) st.start_piece_writer();
    st.piece_failure = 0;  // no piece is pending: the thread is idle
    {
        // The removal of a block cut short must not be left half done.
        stop_signals_held hold;
        if (!st.open_at_end(name, st.stream, error, nullptr)) return false;
    }
    st.streaming = true;
    st.stream_flush = place;
    st.stream_values = 0;
    st.piece_values = 0;
    st.pieces_left = false;  // start_block's pieces are gone with the buffers
    st.last_piece = 1;
    st.new_piece();
    st.put_time_line(time);
    return true;
}

bool snapshot_writer::add_values(const double* sums, std::size_t count, std::string& error) {
    state& st = *state_;
    if (!st.streaming) throw std::logic_error("snapshot_writer::add_values with no block open");
    if (count > st.points - st.stream_values)
        throw std::logic_error("snapshot_writer::add_values beyond the frame's values");
    if (const int failure = st.piece_failure_so_far()) return st.fail_stream(failure, error);
    while (count > 0) {
        const std::size_t n = std::min(count, st.piece_points - st.piece_values);
        st.put_values(sums, n, nullptr);
        st.piece_values += n;
        st.stream_values += n;
        sums += n;
        count -= n;
        // A full piece goes to the thread at once, to be written while the
        // run reads on; the last one waits for the line end and the close.
        if (st.piece_values == st.piece_points && st.stream_values < st.points) {
            // A buffer whose write has ended takes the next piece.
            if (const int failure = st.wait_for_room()) return st.fail_stream(failure, error);
            st.hand_over_piece();
            st.new_piece();
            st.piece_values = 0;
        }
    }
    return true;
}

bool snapshot_writer::close_block(std::string& error) {
    state& st = *state_;
    if (!st.streaming) throw std::logic_error("snapshot_writer::close_block with no block open");
    if (st.stream_values != st.points) throw std::logic_error("snapshot_writer::close_block before all values");
    st.put(LINE_END);
    const int failure = st.wait_for_pieces();
    if (failure != 0) return st.fail_stream(failure, error);
    // The last piece is written here: the close waits for it anyway.
    piece_write last = st.write_of(st.stream, st.piece_text(), st.filled);
    stop_signals_held hold;
    last.run();
    if (!last.ok) return st.fail_stream(last.failure, error);
    st.streaming = false;
    st.begin_flush(st.stream, st.stream_flush);
    return true;
}

void snapshot_writer::cancel_block() {
    std::string ignored;  // the run cancels for a reason of its own
    state_->cancel_stream(ignored);
}

bool snapshot_writer::block_open() const { return state_->streaming; }
