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
    error_ = position_of(where) + ": " + context() + ": " + message;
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
                 " is incomplete: the data end after point " + std::to_string(done) + " of " + std::to_string(points_);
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
