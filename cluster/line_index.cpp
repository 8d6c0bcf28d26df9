/*
 * Counts the line feeds of a byte range in parallel and later turns line numbers into file
 * offsets. The pool's tasks each fill a part of their own, and count() joins the parts in file
 * order into one list of anchors. line_start() also needs the totals given to place(), so it comes
 * after both; it then scans forward from an anchor, or backward from the range's start for earlier
 * lines.
 */
#include "cluster/line_index.h"

#include "core/worker_pool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace {

constexpr std::size_t COUNT_CHUNK = std::size_t{4} << 20;
constexpr std::size_t SCAN_CHUNK = 64 * 1024;
constexpr std::uint64_t LEAST_PART = 1 << 20;  // a part of the count, but the range's only one

}  // namespace

// pread leaves the descriptor's file position alone, so several threads can read through one fd.
// Short reads are continued and interrupted ones retried; the end of the file is no error, so
// callers must look at got.
bool read_bytes_at(int fd, char* out, std::size_t size, off_t offset, std::size_t& got) {
    got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, out + got, size - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

namespace {

// One part of the range, counted by one task.
struct count_part {
    std::uint64_t begin, end;
    std::uint64_t feeds = 0;
    std::vector<std::pair<std::uint64_t, off_t>> anchors;  // feed within the part, offset behind it
    int failure = 0;
};

struct count_job {
    int fd;
    std::vector<count_part> parts;
};

// Each task writes only to its own part, which needs no lock. errno belongs to the thread, so a
// failure is kept in the part for count() to hand on.
void count_part_task(void* context, int task) {
    count_job& job = *static_cast<count_job*>(context);
    count_part& part = job.parts[static_cast<std::size_t>(task)];
    std::unique_ptr<char[]> buffer(new char[COUNT_CHUNK]);
    for (std::uint64_t at = part.begin; at < part.end;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(COUNT_CHUNK, part.end - at));
        std::size_t got;
        if (!read_bytes_at(job.fd, buffer.get(), want, static_cast<off_t>(at), got)) {
            part.failure = errno;
            return;
        }
        if (got == 0) return;  // the file got shorter: what is left reads as no lines
        const char* p = buffer.get();
        const char* const end = p + got;
        while (const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
            const char* feed = static_cast<const char*>(hit);
            // Tested before the increment, so a part's first line feed always gets an anchor, then
            // its feeds 256, 512 and so on.
            if (part.feeds % line_index::ANCHOR_FEEDS == 0)
                part.anchors.emplace_back(part.feeds, static_cast<off_t>(at + (feed - buffer.get()) + 1));
            ++part.feeds;
            p = feed + 1;
        }
        at += got;
    }
}

}  // namespace

bool line_index::count(int fd, std::uint64_t size, byte_range range, worker_pool& pool) {
    fd_ = fd;
    size_ = size;
    range_ = range;
    feeds_ = 0;
    anchors_.clear();
    // A few parts a thread, of a MiB at least.
    const std::uint64_t length = range.end - range.begin;
    const std::uint64_t most = static_cast<std::uint64_t>(pool.threads()) * 4;
    // A 10 MiB range on 8 threads makes 10 parts, not 32; one below a MiB, even an empty one,
    // makes a single part.
    const std::uint64_t parts = std::max<std::uint64_t>(1, std::min<std::uint64_t>(most, length / LEAST_PART));
    count_job job{fd, std::vector<count_part>(parts)};
    for (std::uint64_t i = 0; i < parts; ++i) {
        job.parts[i].begin = range.begin + length * i / parts;
        job.parts[i].end = range.begin + length * (i + 1) / parts;
    }
    pool.run(static_cast<int>(parts), count_part_task, &job);
    // Going in part order keeps the anchors sorted for the search in line_start(). Adding the
    // feeds so far makes their numbers count from the range's start: parts of 300 and 10 feeds
    // give anchors 0, 256 and 300.
    for (const count_part& part : job.parts) {
        if (part.failure != 0) {
            errno = part.failure;
            return false;
        }
        for (const auto& [feed, after] : part.anchors) anchors_.push_back({feeds_ + feed, after});
        feeds_ += part.feeds;
    }
    return true;
}

off_t line_index::after_feeds(off_t from, std::uint64_t n) const {
    char buffer[SCAN_CHUNK];
    for (off_t at = from;;) {
        std::size_t got;
        if (!read_bytes_at(fd_, buffer, sizeof buffer, at, got)) return -1;
        if (got == 0) return static_cast<off_t>(size_);
        const char* p = buffer;
        const char* const end = buffer + got;
        while (const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
            p = static_cast<const char*>(hit) + 1;
            // n must be at least 1: 0 would wrap round here and the scan would run on to the
            // file's end.
            if (--n == 0) return at + (p - buffer);
        }
        at += static_cast<off_t>(got);
    }
}

off_t line_index::after_feed_back(off_t before, std::uint64_t n) const {
    char buffer[SCAN_CHUNK];
    for (off_t hi = before; hi > 0;) {
        // Windows are taken from the back, each ending where the one after it began; the first of
        // the file may be shorter.
        const off_t lo = std::max<off_t>(0, hi - static_cast<off_t>(sizeof buffer));
        std::size_t got;
        if (!read_bytes_at(fd_, buffer, static_cast<std::size_t>(hi - lo), lo, got)) return -1;
        // i is one past the byte looked at, so lo + i is already the offset behind the line feed.
        for (std::size_t i = got; i > 0; --i)
            if (buffer[i - 1] == '\n' && --n == 0) return lo + static_cast<off_t>(i);
        hi = lo;
    }
    return 0;
}

off_t line_index::line_start(std::uint64_t k) const {
    if (k == 0) return 0;
    if (k > all_feeds_) return static_cast<off_t>(size_);
    if (k <= feeds_before_) return after_feed_back(static_cast<off_t>(range_.begin), feeds_before_ - k + 1);
    // Behind this range's line feed j (0-based): from the anchor at or
    // before it.
    const std::uint64_t j = k - feeds_before_ - 1;
    const auto later = std::upper_bound(anchors_.begin(), anchors_.end(), j,
                                        [](std::uint64_t feed, const anchor& a) { return feed < a.feed; });
    // No anchor at or before j means the range has no line feed at all, so the scan starts at its
    // beginning and goes on into later ranges.
    if (later == anchors_.begin()) return after_feeds(static_cast<off_t>(range_.begin), j + 1);
    const anchor& from = *(later - 1);
    // For j = 300 with anchors at 0 and 256, 44 more feeds are passed from the second. Lines
    // beyond the range start from its last anchor.
    return j == from.feed ? from.after : after_feeds(from.after, j - from.feed);
}
