/*
 * Formats snapshot parts by plain pointer advance: each writer returns where the next may start,
 * with no bounds check, so the caller provides the room. The block check reads the same layout
 * back.
 */
#include "output/snapshot_text.h"

#include "output/snapshot.h"

#include <cstring>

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

bool is_torn_block(const char* text, std::size_t size) {
    // The time line, whole: it is written before any value.
    const char* const line_end = static_cast<const char*>(std::memchr(text, '\n', size));
    // The length test comes first so that the two reads before the LF stay inside the text.
    if (line_end == nullptr || line_end - text < 3 || line_end[-1] != '\r' || line_end[-2] != ' ') return false;
    if (!is_cut_short_block(text, static_cast<std::size_t>(line_end - text), 1)) return false;
    bool hole = false;
    for (const char* p = line_end + 1; p < text + size; ++p) {
        const char c = *p;
        hole = hole || c == '\0';
        if (c == '\0' || c == ' ' || (c >= '0' && c <= '9') || std::strchr(".e+-#INFQA", c) != nullptr) continue;
        return false;  // a line end among the values, or what no block holds
    }
    // Without a single NUL the text is not torn, even if every character is allowed.
    return hole;
}
