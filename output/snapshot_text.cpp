#include "output/snapshot_text.h"

#include "output/snapshot.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

char* snapshot_time_line(double time, char* out) {
    out = format_exponent(time, out);
    std::memcpy(out, " \r\n", 3);
    return out + 3;
}

char* snapshot_values(const double* sums, std::size_t count, char* out) {
    for (std::size_t p = 0; p < count; ++p) {
        out = format_exponent(sums[p], out);
        out[0] = ' ';
        out[1] = ' ';
        out += 2;
    }
    return out;
}

char* snapshot_line_end(char* out) {
    out[0] = '\r';
    out[1] = '\n';
    return out + 2;
}

namespace {

constexpr char BLOCK_END[] = "  \r\n";  // how a whole block of values ends
constexpr std::size_t BLOCK_END_SIZE = sizeof BLOCK_END - 1;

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

}  // namespace

off_t cut_short_block_at_end(int fd, off_t size, std::size_t points) {
    if (size <= 0) return -1;
    char last[BLOCK_END_SIZE];
    if (size >= static_cast<off_t>(BLOCK_END_SIZE) && read_at(fd, last, BLOCK_END_SIZE, size - BLOCK_END_SIZE) &&
        std::memcmp(last, BLOCK_END, BLOCK_END_SIZE) == 0)
        return -1;
    // A block cut short is shorter than a whole one: only that much of the
    // end is read back. A block without values ends in " \r\n\r\n".
    const off_t longest = static_cast<off_t>(SNAPSHOT_TIME_LINE_MAX + points * SNAPSHOT_VALUE_MAX + SNAPSHOT_LINE_END_SIZE);
    const off_t from = std::max<off_t>(0, size - longest);
    std::string tail(static_cast<std::size_t>(size - from), '\0');
    if (!read_at(fd, tail.data(), tail.size(), from)) return -1;
    // The tail starts behind the last whole block, or at the file's start.
    std::size_t start = 0;
    for (std::size_t end = tail.size(); end >= BLOCK_END_SIZE; --end) {
        if (std::memcmp(tail.data() + end - BLOCK_END_SIZE, BLOCK_END, BLOCK_END_SIZE) == 0) {
            start = end;
            break;
        }
    }
    if (start == 0 && from > 0) return -1;  // longer than any block
    const char* const text = tail.data() + start;
    const std::size_t length = tail.size() - start;
    if (!is_cut_short_block(text, length, points) && !is_torn_block(text, length)) return -1;
    return from + static_cast<off_t>(start);
}

bool is_torn_block(const char* text, std::size_t size) {
    // The time line, whole: it is written before any value.
    const char* const line_end = static_cast<const char*>(std::memchr(text, '\n', size));
    if (line_end == nullptr || line_end - text < 3 || line_end[-1] != '\r' || line_end[-2] != ' ') return false;
    if (!is_cut_short_block(text, static_cast<std::size_t>(line_end - text), 1)) return false;
    bool hole = false;
    for (const char* p = line_end + 1; p < text + size; ++p) {
        const char c = *p;
        hole = hole || c == '\0';
        if (c == '\0' || c == ' ' || (c >= '0' && c <= '9') || std::strchr(".e+-#INFQA", c) != nullptr) continue;
        return false;  // a line end among the values, or what no block holds
    }
    return hole;
}
