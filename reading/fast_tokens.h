// The fast path's token parsers: whitespace, then a plain number followed by
// whitespace, straight from the buffer. They return the end of the number,
// or null for anything else (nothing is wrong then: the caller hands the
// token to the exact scanner). The sentinel behind the data stops every
// loop, so they never read past it; wide reads stay within the padding.
#pragma once

#include "core/digits.h"
#include "core/frame_store.h"
#include "reading/reader_internal.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <emmintrin.h>

namespace reading_detail {

constexpr int MAX_PLAIN_INT_DIGITS = 9;  // always fits in 32 bits
// A plain decimal with at most this many digits has an exact integer
// mantissa; with at most MAX_EXACT_POWER digits after the point it converts
// with one correctly rounded division.
constexpr int MAX_PLAIN_REAL_DIGITS = 19;
constexpr std::uint64_t MAX_EXACT_MANTISSA = std::uint64_t{1} << 53;

// [-]digits[.digits] followed by whitespace, small enough for an exact
// conversion (both operands of the division are exact doubles, so the
// quotient is the correctly rounded value). Returns the end, or null.
inline const char* parse_plain_decimal_by_digit(const char* p, double& out) {
    const bool negative = *p == '-';
    const char* q = p + negative;
    const char* first = q;
    std::uint64_t mantissa = 0;
    while (is_digit(static_cast<unsigned char>(*q))) mantissa = mantissa * 10 + static_cast<unsigned>(*q++ - '0');
    int digits = static_cast<int>(q - first);
    int fraction = 0;
    if (*q == '.') {
        const char* point = ++q;
        while (is_digit(static_cast<unsigned char>(*q))) mantissa = mantissa * 10 + static_cast<unsigned>(*q++ - '0');
        fraction = static_cast<int>(q - point);
        digits += fraction;
    }
    if (digits == 0 || digits > MAX_PLAIN_REAL_DIGITS || fraction > MAX_EXACT_POWER ||
        mantissa > MAX_EXACT_MANTISSA || !space_at(q))
        return nullptr;
    const double magnitude = static_cast<double>(mantissa) / EXACT_POWERS_OF_TEN[fraction];
    out = negative ? -magnitude : magnitude;
    return q;
}

// The run of digits at the start of the eight bytes at p: its length (0 to
// 8) and, for a run shorter than 8, its value. Reads eight bytes whatever
// the run's length; the buffer has room behind its data for that.
inline int leading_digits(const char* p, std::uint64_t& value) {
    std::uint64_t chunk;
    std::memcpy(&chunk, p, sizeof chunk);
    const std::uint64_t digits = chunk ^ 0x3030303030303030ull;  // a digit byte becomes 0 to 9
    // A byte is not a digit when its high nibble, or that of byte + 6, is set.
    // A carry out of such a byte only reaches the bytes after it.
    const std::uint64_t other = (digits | (digits + 0x0606060606060606ull)) & 0xF0F0F0F0F0F0F0F0ull;
    const int n = other ? __builtin_ctzll(other) / 8 : 8;
    if (n == 0 || n == 8) {
        value = 0;
        return n;
    }
    // The n digits into the top bytes (first digit highest), then the usual
    // pairwise combination of eight decimal digits.
    const std::uint64_t v = eight_digit_values(digits << (8 * (8 - n)));
    value = v;
    return n;
}


// [-]digits[.digits] followed by whitespace, small enough for an exact
// conversion (both operands of the division are exact doubles, so the
// quotient is the correctly rounded value). Returns the end, or null.
// Runs of up to seven digits are converted eight bytes at a time; longer
// ones digit by digit.
inline const char* parse_plain_decimal(const char* p, double& out) {
    const bool negative = *p == '-';
    const char* q = p + negative;
    std::uint64_t mantissa;
    const int whole = leading_digits(q, mantissa);
    if (whole == 8) return parse_plain_decimal_by_digit(p, out);
    q += whole;
    int fraction = 0;
    if (*q == '.') {
        std::uint64_t decimals;
        fraction = leading_digits(++q, decimals);
        if (fraction == 8) return parse_plain_decimal_by_digit(p, out);
        mantissa = mantissa * POW10[fraction] + decimals;
        q += fraction;
    }
    if (whole + fraction == 0 || !space_at(q)) return nullptr;
    const double magnitude = static_cast<double>(mantissa) / EXACT_POWERS_OF_TEN[fraction];
    out = negative ? -magnitude : magnitude;
    return q;
}

inline const char* parse_plain_int(const char* p, std::int32_t& out) {
    p = skip_spaces(p);
    const bool negative = *p == '-';
    const char* q = p + negative;
    std::uint64_t run;
    const int short_run = leading_digits(q, run);
    if (short_run > 0 && short_run < 8) {
        if (!space_at(q + short_run)) return nullptr;
        const auto magnitude = static_cast<std::int32_t>(run);
        out = negative ? -magnitude : magnitude;
        return q + short_run;
    }
    std::int32_t magnitude = 0;
    int n = 0;
    while (n < MAX_PLAIN_INT_DIGITS && is_digit(static_cast<unsigned char>(q[n]))) {
        magnitude = magnitude * 10 + (q[n] - '0');
        ++n;
    }
    if (n == 0 || !space_at(q + n)) return nullptr;
    out = negative ? -magnitude : magnitude;
    return q + n;
}

inline const char* parse_plain_real(const char* p, const char* end, double& out) {
    p = skip_spaces(p);
    if (is_digit(static_cast<unsigned char>(p[0])) && space_at(p + 1)) {  // a lone digit, as in "1"
        out = static_cast<double>(p[0] - '0');
        return p + 1;
    }
    if (const char* q = parse_plain_decimal(p, out)) return q;
    // Other forms that the conversion routine reads exactly as the token
    // syntax does: a leading digit or point, so no inf, nan or hexadecimal.
    const char* q = p + (*p == '-');
    if (!(is_digit(static_cast<unsigned char>(*q)) || (*q == '.' && is_digit(static_cast<unsigned char>(q[1])))))
        return nullptr;
    auto [ptr, ec] = std::from_chars(p, end, out);
    if (ec != std::errc() || !space_at(ptr)) return nullptr;
    return ptr;
}

// A whole entry of the commonest shape, checked and converted sixteen bytes
// at a time: the whitespace that ends the token before it, an id of
// ID_DIGITS digits, one space, and a value of one digit, a point and
// DECIMALS decimals, followed by whitespace (" 283510 0.629409 "). The bytes
// are read as if laid out "_iiiiii d.dddddd": a shorter id has bytes of the
// token before it in front, and a shorter value the bytes after it, all
// masked to zeros. A value with fewer decimals thus comes out as its
// mantissa times a power of ten over 10^6: the same rational number as the
// mantissa over 10^DECIMALS, and with exact operands either division is that
// number correctly rounded, so the double is the one parse_plain_decimal
// gives. at is the whitespace byte after the token before the entry.
// Returns the end of the value, or null.
constexpr int SHAPE_ID_DIGITS = 6;
constexpr int SHAPE_DECIMALS = 6;

inline __m128i load_16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

template <int ID_DIGITS, int DECIMALS>
inline const char* parse_entry_shape(const char* at, std::int32_t& id, double& value) {
    static_assert(ID_DIGITS >= 1 && ID_DIGITS <= SHAPE_ID_DIGITS && DECIMALS >= 1 && DECIMALS <= SHAPE_DECIMALS);
    constexpr int LEAD = SHAPE_ID_DIGITS - ID_DIGITS;        // bytes in front of the whitespace
    constexpr int END = SHAPE_ID_DIGITS + 4 + DECIMALS;      // the whitespace after the value
    constexpr auto kept = [](int i) { return static_cast<char>(i > LEAD && i < END ? -1 : 0); };
    const char* const base = at - LEAD;
    // Each byte xor its form byte must be a digit value up to its limit (0 for
    // the space and the point).
    const __m128i form = _mm_setr_epi8(' ', '0', '0', '0', '0', '0', '0', ' ', '0', '.', '0', '0', '0', '0', '0', '0');
    const __m128i limit = _mm_setr_epi8(0, 9, 9, 9, 9, 9, 9, 0, 9, 0, 9, 9, 9, 9, 9, 9);
    const __m128i keep = _mm_setr_epi8(kept(0), kept(1), kept(2), kept(3), kept(4), kept(5), kept(6), kept(7),
                                       kept(8), kept(9), kept(10), kept(11), kept(12), kept(13), kept(14), kept(15));
    const __m128i digits = _mm_and_si128(_mm_xor_si128(load_16(base), form), keep);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(digits, limit), digits)) != 0xFFFF || !space_at(base + END))
        return nullptr;
    // Digits in pairs (bytes 2 and 3, 4 and 5, and so on; byte 1, the id's
    // last digit and the value's whole digit alone), then in groups of up to
    // four, then the id from groups 0 and 1 and the mantissa from 2 and 3.
    const __m128i zero = _mm_setzero_si128();
    const __m128i low = _mm_madd_epi16(_mm_unpacklo_epi8(digits, zero), _mm_setr_epi16(0, 1, 10, 1, 10, 1, 1, 0));
    const __m128i high = _mm_madd_epi16(_mm_unpackhi_epi8(digits, zero), _mm_setr_epi16(1, 0, 10, 1, 10, 1, 10, 1));
    const __m128i groups = _mm_madd_epi16(_mm_packs_epi32(low, high), _mm_setr_epi16(100, 1, 10, 1, 100, 1, 100, 1));
    const __m128i numbers = _mm_add_epi64(_mm_mul_epu32(groups, _mm_setr_epi32(1000, 0, 10000, 0)),
                                          _mm_srli_epi64(groups, 32));
    id = _mm_cvtsi128_si32(numbers);
    const __m128d mantissa = _mm_cvtepi32_pd(_mm_shuffle_epi32(numbers, 2));
    value = _mm_cvtsd_f64(_mm_div_sd(mantissa, _mm_set_sd(EXACT_POWERS_OF_TEN[SHAPE_DECIMALS])));
    return base + END;
}

// The shapes tried, commonest first: six- and five-digit ids, six and five
// decimals. at is the whitespace after the token before the entry.
inline const char* parse_common_entry(const char* at, std::int32_t& id, double& value) {
    if (const char* q = parse_entry_shape<6, 6>(at, id, value)) return q;
    if (const char* q = parse_entry_shape<6, 5>(at, id, value)) return q;
    if (const char* q = parse_entry_shape<5, 6>(at, id, value)) return q;
    return parse_entry_shape<5, 5>(at, id, value);
}

// A plain count of at most MAX_ENTRIES entries at text (most are one
// digit): returns its end, or null.
inline const char* parse_count(const char* text, std::int32_t& count) {
    if (is_digit(static_cast<unsigned char>(text[0])) && space_at(text + 1)) {
        count = text[0] - '0';
        return text + 1;
    }
    const char* end = parse_plain_int(text, count);
    return end && count <= MAX_ENTRIES ? end : nullptr;
}

// One plain point into the store: its count and entries. Returns the end of
// its last token, or null when any token is not plain (nothing is wrong
// then; the caller leaves the point to the token-by-token path).
inline const char* parse_plain_point(const char* q, const char* end, frame_store& store, int p) {
    std::int32_t count;
    q = parse_count(skip_spaces(q), count);
    if (!q) return nullptr;
    for (int l = 1; l <= count; ++l) {
        std::int32_t id;
        double value;
        // q is the whitespace after the token before; one byte of it is usual.
        const char* after = parse_common_entry(q, id, value);
        if (!after) {
            const char* const token = skip_spaces(q);
            if (token != q + 1) after = parse_common_entry(token - 1, id, value);
            if (!after) {
                q = parse_plain_int(token, id);
                if (!q) return nullptr;
                after = parse_plain_real(q, end, value);
                if (!after) return nullptr;
            }
        }
        q = after;
        store.set_entry(static_cast<std::size_t>(p), l, id, value);
    }
    store.set_count(static_cast<std::size_t>(p), count);
    return q;
}

}  // namespace reading_detail
