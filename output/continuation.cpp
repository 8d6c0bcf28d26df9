/*
 * Works out where a stopped run's output can be taken up again, reading files but never changing
 * them. For a CSV, the whole file is read into memory, checked against the expected header, cut to
 * whole lines, and then walked backwards from its end to drop the rows of the last frame. The
 * caller gets the remaining text and the number of that frame. A separate check compares the tail
 * of a file with given bytes, one buffer at a time.
 */
#include "output/continuation.h"

#include "core/messages.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// True with `missing` set means there is nothing to continue, which is not an error; `text` is
// then left untouched.
bool read_whole(const std::string& path, std::string& text, bool& missing, std::string& error) {
    missing = false;
    // Not blocking: a FIFO under the name must not hold the run.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) {
            missing = true;
            return true;
        }
        error = cannot_errno("read", path, errno);
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // A device or a FIFO holds nothing to continue.
        ::close(fd);
        missing = true;
        return true;
    }
    text.clear();
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // The message is built before close(), which may overwrite errno.
            error = cannot_errno("read", path, errno);
            ::close(fd);
            return false;
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return true;
}

// The frame number a row begins with; false when it does not.
bool row_frame(const std::string& text, std::size_t start, std::uint64_t& frame) {
    const char* first = text.data() + start;
    const char* last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(first, last, frame);
    return ec == std::errc() && end < last && *end == ',';
}

}  // namespace

bool read_csv_continuation(const std::string& path, const std::string& header, csv_continuation& out,
                           std::string& error) {
    out = csv_continuation{};
    std::string text;
    bool missing = false;
    if (!read_whole(path, text, missing, error)) return false;
    if (missing || text.empty()) return true;
    const std::size_t header_size = header.size();
    if (text.compare(0, header_size, header) != 0) {
        error = cannot("continue", path, "it does not begin with the header this run writes");
        return false;
    }
    // Whole lines only.
    std::size_t end = text.rfind('\n');
    text.resize(end + 1);
    if (text.size() <= header_size) {
        out.found = true;
        out.kept = header;
        return true;
    }
    // The start of the last row, and its frame.
    std::size_t last_start = text.rfind('\n', text.size() - 2) + 1;
    std::uint64_t last_frame = 0;
    if (!row_frame(text, last_start, last_frame)) {
        error = cannot("continue", path, "its last row does not begin with a frame number");
        return false;
    }
    // Back over every row of that frame.
    while (last_start > header_size) {
        const std::size_t before = text.rfind('\n', last_start - 2) + 1;
        std::uint64_t frame = 0;
        if (!row_frame(text, before, frame)) {
            error = cannot("continue", path, "a row does not begin with a frame number");
            return false;
        }
        // Only neighbouring rows are compared, so this relies on a frame's rows standing together;
        // rows further up are not checked. With rows 1, 2, 2 after the header, the walk stops at
        // row 1, both rows of 2 are cut and `next` becomes 2.
        if (frame != last_frame) break;
        last_start = before;
    }
    text.resize(last_start);
    out.found = true;
    out.kept = std::move(text);
    out.next = last_frame;
    return true;
}

bool file_ends_with(const std::string& path, const char* text, std::size_t size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) >= size;
    const off_t start = same ? st.st_size - static_cast<off_t>(size) : 0;
    char buffer[1 << 16];
    for (std::size_t done = 0; same && done < size;) {
        const std::size_t n = std::min(sizeof buffer, size - done);
        const ssize_t got = ::pread(fd, buffer, n, start + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        // A short read compares just the bytes it got and the loop goes on; reaching the end
        // early, if the file shrank after fstat(), counts as a mismatch.
        same = got > 0 && std::memcmp(buffer, text + done, static_cast<std::size_t>(got)) == 0;
        done += got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    ::close(fd);
    return same;
}
