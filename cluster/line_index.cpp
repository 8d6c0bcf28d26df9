#include "cluster/line_index.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace {

constexpr std::size_t COUNT_CHUNK = std::size_t{4} << 20;
constexpr std::size_t SCAN_CHUNK = 64 * 1024;

}  // namespace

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

bool line_index::count(int fd, std::uint64_t size, byte_range range) {
    fd_ = fd;
    size_ = size;
    range_ = range;
    feeds_ = 0;
    anchors_.clear();
    std::unique_ptr<char[]> buffer(new char[COUNT_CHUNK]);
    for (std::uint64_t at = range.begin; at < range.end;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(COUNT_CHUNK, range.end - at));
        std::size_t got;
        if (!read_bytes_at(fd, buffer.get(), want, static_cast<off_t>(at), got)) return false;
        if (got == 0) break;  // the file got shorter: what is left reads as no lines
        const char* p = buffer.get();
        const char* const end = p + got;
        while (const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
            const char* feed = static_cast<const char*>(hit);
            if (feeds_ % ANCHOR_FEEDS == 0) anchors_.push_back(static_cast<off_t>(at + (feed - buffer.get()) + 1));
            ++feeds_;
            p = feed + 1;
        }
        at += got;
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
            if (--n == 0) return at + (p - buffer);
        }
        at += static_cast<off_t>(got);
    }
}

off_t line_index::after_feed_back(off_t before, std::uint64_t n) const {
    char buffer[SCAN_CHUNK];
    for (off_t hi = before; hi > 0;) {
        const off_t lo = std::max<off_t>(0, hi - static_cast<off_t>(sizeof buffer));
        std::size_t got;
        if (!read_bytes_at(fd_, buffer, static_cast<std::size_t>(hi - lo), lo, got)) return -1;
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
    // Behind this range's line feed j (0-based): from the anchor before it.
    const std::uint64_t j = k - feeds_before_ - 1;
    if (anchors_.empty()) return after_feeds(static_cast<off_t>(range_.begin), j + 1);
    const std::uint64_t a = std::min<std::uint64_t>(j / ANCHOR_FEEDS, anchors_.size() - 1);
    const std::uint64_t rest = j - a * ANCHOR_FEEDS;
    return rest == 0 ? anchors_[a] : after_feeds(anchors_[a], rest);
}
