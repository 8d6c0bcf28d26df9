// The exact scanner: tokens read a character at a time with the full rules
// of the format, and every message about bad data with its FILE:LINE:COLUMN.
// The fast paths give the same store and messages; this is what they are
// measured against.
#include "reading/reader_internal.h"

#include "core/messages.h"

#include <charconv>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include "core/messages.h"

using namespace reading_detail;

namespace {

std::string describe_byte(int c) {
    char text[32];
    if (c >= 0x21 && c <= 0x7E)
        std::snprintf(text, sizeof text, "'%c'", c);
    else
        std::snprintf(text, sizeof text, "byte 0x%02X", c);
    return text;
}

locale_t c_locale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

// Converts the text of a real already checked against the token syntax
// (no leading '+'). Out-of-range values go through strtod for its
// overflow to infinity and gradual underflow.
double convert_real(const std::string& text) {
    double value = 0.0;
    const char* first = text.data();
    const char* last = first + text.size();
    auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec == std::errc() && ptr == last) return value;
    return strtod_l(text.c_str(), nullptr, c_locale());
}

}  // namespace

void reader_state::skip_whitespace() {
    for (;;) {
        while (space_at(pos_)) ++pos_;
        if (pos_ < end_) return;
        if (peek() < 0) return;
    }
}

std::string reader_state::position_of(const char* where) const {
    // The line feeds of all bytes read are counted as they come in.
    const std::uint64_t line = lines_read_ + 1 - count_line_feeds(where, static_cast<std::size_t>(end_ - where));
    const void* before = memrchr(buf_, '\n', static_cast<std::size_t>(where - buf_));
    const std::uint64_t line_start = before ? offset_of(static_cast<const char*>(before)) + 1 : line_start_before_buf_;
    return printable_text(name_) + ":" + std::to_string(line) + ":" + std::to_string(offset_of(where) - line_start + 1);
}

std::string reader_state::context() const {
    std::string text = "frame " + std::to_string(frame_number_);
    if (point_ >= 0) {
        const grid_size& g = store_->grid();
        const int i = point_ / (g.ny * g.nz), j = point_ / g.nz % g.ny, k = point_ % g.nz;
        text += ", point (" + std::to_string(i) + ", " + std::to_string(j) + ", " + std::to_string(k) + ")";
    }
    return text;
}

void reader_state::fail_at(const char* where, const std::string& message) {
    error_ = position_of(where) + ": " + context() + ": " + message + grid_hint_at(where, point_);
}

std::uint64_t reader_state::line_of(const char* where) const {
    return lines_read_ + 1 - count_line_feeds(where, static_cast<std::size_t>(end_ - where));
}

namespace {

// The whitespace-separated tokens of the line from p (its start) up to
// its line feed or the end of the data at end; 0 for a blank line. The
// first token's start goes to *first.
int tokens_on_line(const char* p, const char* end, const char** line_end, const char** first = nullptr) {
    int tokens = 0;
    bool in_token = false;
    for (; p < end && *p != '\n'; ++p) {
        const bool space = space_at(p);
        if (!space && !in_token) {
            if (tokens == 0 && first) *first = p;
            ++tokens;
        }
        in_token = !space;
    }
    *line_end = p;
    return tokens;
}

// A line of one point of a file of one point per line: a count, then
// twice as many tokens as it says (none for a count of 0 or below).
bool is_point_line(const char* first, int tokens) {
    const char* p = first;
    if (*p == '+' || *p == '-') ++p;
    long count = 0;
    const char* digits = p;
    while (is_digit(static_cast<unsigned char>(*p)) && count < 1000) count = count * 10 + (*p++ - '0');
    if (p == digits || !(space_at(p) || *p == '\n' || *p == SENTINEL)) return false;
    if (*first == '-' || count == 0) return tokens == 1;
    return tokens == 1 + 2 * count;
}

// Reads the lines of [from, end) as the first frame's, from the line after
// its time on: when every line is one point up to a line that is not (one
// token, so a frame time), the file's frames hold as many points as lines
// went before it, and found is set. -1 when a line is neither (another
// layout), or when no line held a point's entries before the frame time (a
// file of a token a line); without found, the count is of the lines there
// are (a last one cut short only when the data end there).
long long frame_point_lines(const char* from, const char* end, bool data_end, bool& found) {
    found = false;
    long long points = 0;
    bool entries_seen = false;
    for (const char* p = from; p < end;) {
        const char* line_end;
        const char* first = nullptr;
        const int tokens = tokens_on_line(p, end, &line_end, &first);
        if (line_end == end && !data_end) break;  // a line not whole here
        p = line_end + 1;
        if (tokens == 0) continue;
        if (is_point_line(first, tokens)) {
            ++points;
            entries_seen = entries_seen || tokens > 1;
            continue;
        }
        if (tokens != 1 || !entries_seen) return -1;
        found = true;
        return points;
    }
    return entries_seen ? points : -1;
}

}  // namespace

// The first frame's lines as frame_point_lines counts them: read again
// from a regular file (the buffer may have moved on), in growing pieces
// while they do not tell; from the buffer otherwise, while it holds them.
long long reader_state::first_frame_point_lines(bool& found) const {
    found = false;
    if (frame_number_ != 1) return -1;
    auto after_time_line = [](const char* p, const char* end) {
        const char* line_end;
        tokens_on_line(p, end, &line_end);
        return line_end < end ? line_end + 1 : end;
    };
    if (file_size_ >= 0 && !decompression_) {
        constexpr std::size_t FIRST_LOOK = std::size_t{64} << 10, LONGEST_LOOK = std::size_t{16} << 20;
        for (std::size_t n = FIRST_LOOK;; n *= 16) {
            std::string bytes(n, '\0');
            std::size_t got = 0;
            if (!read_at(fd_, bytes.data(), n, frame_start_offset_, got)) return -1;
            bytes.resize(got);  // the terminating null stops a number like the buffer's sentinel
            const char* end = bytes.data() + got;
            const long long points = frame_point_lines(after_time_line(bytes.data(), end), end, got < n, found);
            if (points < 0 || found || got < n || n >= LONGEST_LOOK) return points;
        }
    }
    if (frame_start_offset_ < buf_offset_) return -1;
    const char* time = buf_ + (frame_start_offset_ - buf_offset_);
    return time < end_ ? frame_point_lines(after_time_line(time, end_), end_, source_done_, found) : -1;
}

// In the first frame of a file of one point per line: how many points its
// frames hold, when that is not the grid's.
std::string reader_state::grid_hint_at(const char* where, int points_read) const {
    if (frame_number_ != 1) return "";
    bool found;
    const long long points = first_frame_point_lines(found);
    if (points >= 0 && found) return points != points_ ? grid_hint(points) : "";
    if (points > points_) return grid_hint(points, true);
    // The data end after the points read, all of them a line each.
    if (where == end_ && points == points_read && points_read > 0) return grid_hint(points_read);
    return "";
}

// After the first frame of a file of one point per line (its time alone on
// a line, then a line a point): a frame time must come next, or the end of
// the data. Found here, before the frame is used, the other grid is an
// error. Only the data already read are looked at, so a pipe is not waited
// for.
bool reader_state::first_frame_ends_with_grid() {
    // The usual end, checked first because it costs next to nothing: the
    // frame's last line ends here and a line of one token (a frame time)
    // follows, or nothing has been read behind it yet.
    const char* line_end;
    const bool line_ends = tokens_on_line(pos_, end_, &line_end) == 0;
    const char* next = line_ends && line_end < end_ ? line_end + 1 : nullptr;
    while (next && next < end_ && tokens_on_line(next, end_, &line_end) == 0 && line_end < end_) next = line_end + 1;
    const char* first = next;
    const int next_tokens = next ? tokens_on_line(next, end_, &line_end, &first) : 0;
    if (line_ends && (next == nullptr || next_tokens < 2 || line_end == end_)) return true;
    if (line_of(pos_) != frame_start_line_ + static_cast<std::uint64_t>(points_)) {
        // The frame took other lines than a point a line: the file's frames
        // may hold fewer points, and this frame took some of the next's.
        bool found;
        const long long points = first_frame_point_lines(found);
        if (points < 0 || !found || points == points_) return true;
        error_ = position_of(pos_) + ": " + context() + ": read with the grid's " + std::to_string(points_) +
                 " points, it ends inside the frame after it" + grid_hint(points);
        return false;
    }
    if (!line_ends) return true;
    // A line a point, and the points of the file's frame go on up to its
    // next time line.
    bool found;
    long long points = frame_point_lines(next, end_, false, found);
    if (points < 0) return true;  // not a line a point after all
    points += points_;
    error_ = position_of(first) + ": " + context() + ": the grid's " + std::to_string(points_) +
             " points end on the line before, and this line is not a frame time" + grid_hint(points, !found);
    return false;
}

void reader_state::fail_bad_token(const char* what) {
    const int c = peek();
    if (c < 0) {
        if (read_errno_ != 0) {
            error_ = read_error_text();
            return;
        }
        const int done = point_ < 0 ? 0 : point_;
        error_ = position_of(pos_) + ": frame " + std::to_string(frame_number_) +
                 " is incomplete: the data end after point " + std::to_string(done) + " of " + std::to_string(points_) +
                 grid_hint_at(pos_, done);
        return;
    }
    fail_at(pos_, std::string("expected ") + what + ", found " + describe_byte(c));
}

// %d: optional sign, one or more digits; ends before the first non-digit.
bool reader_state::read_int_exact(std::int32_t& out, const char* what) {
    skip_whitespace();
    token_start_ = pos_;
    bool negative = false;
    int c = peek();
    if (c == '+' || c == '-') {
        negative = c == '-';
        ++pos_;
        c = peek();
    }
    if (c < 0 || !is_digit(static_cast<unsigned char>(c))) {
        token_start_ = nullptr;
        fail_bad_token(what);
        return false;
    }
    std::uint64_t magnitude = 0;
    bool too_large = false;
    while (c >= 0 && is_digit(static_cast<unsigned char>(c))) {
        magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
        if (magnitude > (std::uint64_t{1} << 31)) {
            too_large = true;
            magnitude = std::uint64_t{1} << 32;
        }
        ++pos_;
        c = peek();
    }
    const std::uint64_t limit = negative ? (std::uint64_t{1} << 31) : (std::uint64_t{1} << 31) - 1;
    if (too_large || magnitude > limit) {
        const char* start = token_start_ ? token_start_ : pos_;
        token_start_ = nullptr;
        fail_at(start, "the number " + std::string(start, static_cast<const char*>(pos_)) + " does not fit in 32 bits");
        return false;
    }
    out = negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude))
                   : static_cast<std::int32_t>(magnitude);
    return true;
}

// %lf: optional sign, digits, optional '.' and digits (at least one digit in
// all), then an optional exponent. An exponent letter, and its sign, with no
// digit after them are consumed and leave the number as it was before them.
//
// However long the token, what is kept is bounded: its first KEPT_DIGITS
// significant digits, whether a non-zero digit follows them, and where the
// decimal point stands, as the text 0.DIGITS[1]e<power>. A correctly rounded
// double depends on no more (no decimal between two doubles needs more than
// 767 significant digits, and a non-zero digit beyond the kept ones places
// the value strictly between the same two such decimals as all its digits
// do), so the value is the one the whole text converts to.
bool reader_state::read_real_exact(double& out, const char* what) {
    constexpr std::size_t KEPT_DIGITS = 800;
    // Exponents beyond this much are out of the range of doubles by far,
    // whatever the digits; clamping keeps the arithmetic in 64 bits.
    constexpr std::int64_t EXPONENT_CLAMP = std::int64_t{1} << 40;
    skip_whitespace();
    int c = peek();
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        ++pos_;
        c = peek();
    }
    token_ = negative ? "-0." : "0.";  // the digits follow
    bool any_digit = false;
    bool dropped_non_zero = false;
    std::size_t significant = 0;  // digits from the first non-zero one on
    std::int64_t point = 0;       // the decimal point's place after 0.DIGITS
    auto take = [&](int digit, bool before_point) {
        any_digit = true;
        if (significant == 0 && digit == '0') {
            if (!before_point && point > -EXPONENT_CLAMP) --point;  // 0.00d
            return;
        }
        if (significant < KEPT_DIGITS)
            token_.push_back(static_cast<char>(digit));
        else if (digit != '0')
            dropped_non_zero = true;
        ++significant;
        if (before_point && point < EXPONENT_CLAMP) ++point;
    };
    while (c >= 0 && is_digit(static_cast<unsigned char>(c))) {
        take(c, true);
        ++pos_;
        c = peek();
    }
    if (c == '.') {
        ++pos_;
        c = peek();
        while (c >= 0 && is_digit(static_cast<unsigned char>(c))) {
            take(c, false);
            ++pos_;
            c = peek();
        }
    }
    if (!any_digit) {
        fail_bad_token(what);
        return false;
    }
    std::int64_t exponent = 0;
    if (c == 'e' || c == 'E') {
        ++pos_;
        c = peek();
        bool below = false;
        if (c == '+' || c == '-') {
            below = c == '-';
            ++pos_;
            c = peek();
        }
        // Without digits the letter and sign are read and ignored.
        while (c >= 0 && is_digit(static_cast<unsigned char>(c))) {
            if (exponent < EXPONENT_CLAMP) exponent = exponent * 10 + (c - '0');
            ++pos_;
            c = peek();
        }
        if (below) exponent = -exponent;
    }
    if (significant == 0) {
        token_ = negative ? "-0" : "0";
    } else {
        if (dropped_non_zero) token_.push_back('1');
        char power[24];
        const auto [end, ec] = std::to_chars(power, power + sizeof power, point + exponent);
        token_.push_back('e');
        token_.append(power, end);
    }
    out = convert_real(token_);
    return true;
}
