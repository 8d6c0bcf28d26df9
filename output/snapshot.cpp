#include "output/snapshot.h"

#include "core/messages.h"
#include "core/worker_pool.h"
#include "output/number_text.h"

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr char LINE_END[] = "\r\n";
constexpr char TIME_SEPARATOR[] = " ";
constexpr char FIELD_SEPARATOR[] = "  ";
constexpr std::size_t FIELD_MAX = EXPONENT_TEXT_MAX + sizeof FIELD_SEPARATOR - 1;

// The longest block of a frame of `points` points.
std::size_t block_max(std::size_t points) {
    return EXPONENT_TEXT_MAX + sizeof TIME_SEPARATOR - 1 + 2 * (sizeof LINE_END - 1) + points * FIELD_MAX;
}

char* append(char* out, const char* text) {
    const std::size_t n = std::strlen(text);
    std::memcpy(out, text, n);
    return out + n;
}

// Writes everything or fails with errno set; written counts what got out.
bool write_all(int fd, const char* data, std::size_t size, std::size_t& written) {
    written = 0;
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (put == 0) {
            errno = EIO;
            return false;
        }
        data += put;
        size -= static_cast<std::size_t>(put);
        written += static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace

bool matches_checkpoint(double time, int checkpoint) {
    return std::fabs(time - static_cast<double>(checkpoint)) <= CHECKPOINT_TOL;
}

std::string snapshot_name(int checkpoint) { return "grain_" + std::to_string(checkpoint) + ".dat"; }

namespace {

constexpr int FORMAT_TASKS_PER_THREAD = 4;
constexpr int MAX_FORMAT_TASKS = 1024;

// Each task formats its range of sums. With the fixed layout, every value
// of the block prints with no sign, so each range's text starts at a place
// known in advance and goes straight there; a task whose range holds a
// value with a sign writes nothing and says so. Otherwise each range goes
// into its own region of the block, one FIELD_MAX per value, and the
// regions are then closed up in order.
struct format_job {
    const double* sums;
    std::size_t points;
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
        if (!job.signed_value[task]) format_sums(sums, first, last, job.base + static_cast<std::size_t>(first) * UNSIGNED_FIELD);
        return;
    }
    char* region = job.base + static_cast<std::size_t>(first) * FIELD_MAX;
    job.length[task] = static_cast<std::size_t>(format_sums(sums, first, last, region) - region);
}

}  // namespace

namespace {

// A block written to its file whose flush to storage is still running on
// its own thread, so the run goes on meanwhile. Its outcome is taken up
// before the next block is written and when the run ends.
struct pending_flush {
    std::thread flusher;
    int fd = -1;
    std::string name;
    bool sized = false;     // size_before is known
    off_t size_before = 0;  // the file's size before the block
    int flush_errno = 0;    // set by the flusher

    // A flush still running when the program ends is waited for.
    ~pending_flush() {
        if (flusher.joinable()) flusher.join();
        if (fd >= 0) ::close(fd);
    }
};

// Takes the block back out of its file after a failure; the message says why.
std::string take_back_block(int fd, const std::string& name, bool sized, off_t size_before, bool any_written,
                            int failure) {
    std::string message = cannot_errno("write", name, failure);
    if (any_written && (!sized || ftruncate(fd, size_before) != 0))
        message += " (and the partial block could not be removed)";
    return message;
}

// Makes a delayed failure (a full disk on a network file system) show while
// the block can still be taken back.
void flush_block(pending_flush* flush) {
    if (fsync(flush->fd) != 0 && errno != EINVAL && errno != EROFS) flush->flush_errno = errno;
}

}  // namespace

struct snapshot_writer::state {
    std::size_t points;
    std::unique_ptr<char[]> block;
    format_job format;
    pending_flush flush;
};

snapshot_writer::snapshot_writer(std::size_t points) : state_(std::make_unique<state>()) {
    state_->points = points;
    state_->block.reset(new char[block_max(points)]);
}

snapshot_writer::~snapshot_writer() = default;

std::size_t snapshot_writer::format_block(double time, const double* sums, const char** text) {
    char* const block = state_->block.get();
    const std::size_t points = state_->points;
    char* out = block;
    out = format_exponent(time, out);
    out = append(out, TIME_SEPARATOR);
    out = append(out, LINE_END);
    worker_pool& pool = shared_pool();
    if (pool.threads() == 1) {
        out = format_sums(sums, 0, points, out);
    } else {
        format_job& job = state_->format;
        job.sums = sums;
        job.points = points;
        job.base = out;
        job.tasks = std::min(MAX_FORMAT_TASKS, pool.threads() * FORMAT_TASKS_PER_THREAD);
        job.fixed_layout = true;
        pool.run(job.tasks, format_range, &job);
        if (std::none_of(job.signed_value, job.signed_value + job.tasks, [](bool s) { return s; })) {
            out += points * UNSIGNED_FIELD;
        } else {
            job.fixed_layout = false;
            pool.run(job.tasks, format_range, &job);
            for (int t = 0; t < job.tasks; ++t) {
                std::memmove(out, job.base + range_start(points, t, job.tasks) * FIELD_MAX,
                             job.length[t]);
                out += job.length[t];
            }
        }
    }
    out = append(out, LINE_END);
    *text = block;
    return static_cast<std::size_t>(out - block);
}



bool snapshot_writer::finish(std::string& error) {
    pending_flush& flush = state_->flush;
    if (!flush.flusher.joinable()) return true;
    flush.flusher.join();
    bool ok = true;
    if (flush.flush_errno != 0) {
        error = take_back_block(flush.fd, flush.name, flush.sized, flush.size_before, true, flush.flush_errno);
        ok = false;
    }
    if (::close(flush.fd) != 0 && ok) {
        error = cannot_errno("write", flush.name, errno);
        ok = false;
    }
    flush.fd = -1;
    return ok;
}

bool snapshot_writer::write(const std::string& name, double time, const double* sums, std::string& error) {
    if (!finish(error)) return false;
    const char* text;
    const std::size_t size = format_block(time, sums, &text);
    const int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = cannot_errno("open", name, errno);
        return false;
    }
    struct stat st;
    const bool sized = fstat(fd, &st) == 0;
    std::size_t written = 0;
    if (!write_all(fd, text, size, written)) {
        error = take_back_block(fd, name, sized, sized ? st.st_size : 0, written > 0, errno);
        ::close(fd);
        return false;
    }
    pending_flush& flush = state_->flush;
    flush.fd = fd;
    flush.name = name;
    flush.sized = sized;
    flush.size_before = sized ? st.st_size : 0;
    flush.flush_errno = 0;
    flush.flusher = std::thread(flush_block, &flush);
    return true;
}
