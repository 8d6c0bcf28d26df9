// The line feeds of one rank's byte range of a file, and where the lines
// begin: counted in one pass over the range, in parts on the threads of a
// pool, with the start of every ANCHOR_FEEDS-th line of each part kept, so
// that any line's start is found by reading at most that many lines again.
#pragma once

#include "cluster/layout.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

class worker_pool;

class line_index {
public:
    static constexpr std::uint64_t ANCHOR_FEEDS = 256;

    // Counts the line feeds of `range` of the open file `fd` of `size`
    // bytes on the pool's threads; false with errno set on a read error.
    bool count(int fd, std::uint64_t size, byte_range range, worker_pool& pool);
    std::uint64_t feeds() const { return feeds_; }

    // Where the line feeds of the whole file are known: those before this
    // rank's range and all of them.
    void place(std::uint64_t feeds_before, std::uint64_t all_feeds) {
        feeds_before_ = feeds_before;
        all_feeds_ = all_feeds;
    }

    // Where line k (0-based in the file) begins: behind the file's k-th
    // line feed, or at the file's end when it has fewer. Any line, within
    // this rank's range or not; -1 with errno set on a read error.
    off_t line_start(std::uint64_t k) const;

private:
    // Behind the n-th line feed from `from` on (n >= 1), or the file's end.
    off_t after_feeds(off_t from, std::uint64_t n) const;
    // Behind the n-th line feed back from `before` (n >= 1), or 0.
    off_t after_feed_back(off_t before, std::uint64_t n) const;

    int fd_ = -1;
    std::uint64_t size_ = 0;
    byte_range range_{0, 0};
    std::uint64_t feeds_ = 0;
    // Behind some of this range's line feeds: the feed (counted from 0 in
    // the range) and the offset behind it, in increasing order.
    struct anchor {
        std::uint64_t feed;
        off_t after;
    };
    std::vector<anchor> anchors_;
    std::uint64_t feeds_before_ = 0;
    std::uint64_t all_feeds_ = 0;
};

// Reads exactly `size` bytes at `offset` (fewer only at the file's end:
// `got` says how many); false with errno set on a read error.
bool read_bytes_at(int fd, char* out, std::size_t size, off_t offset, std::size_t& got);
