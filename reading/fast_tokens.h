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

// A plain real is converted exactly when its digits, at most
// MAX_PLAIN_REAL_DIGITS of them, form an integer mantissa of at most
// MAX_EXACT_MANTISSA and its decimal exponent lies within the powers of ten
// a double holds exactly: the mantissa and the power are then exact doubles,
// and one multiplication or division gives the correctly rounded value.
// Anything else that is still plain goes to std::from_chars.
constexpr int MAX_PLAIN_REAL_DIGITS = 19;
constexpr std::uint64_t MAX_EXACT_MANTISSA = std::uint64_t{1} << 53;
// Exponents of more digits go to std::from_chars.
constexpr int MAX_PLAIN_EXPONENT_DIGITS = 7;

// The eight bytes at p, each digit's made its value (0 to 9).
inline std::uint64_t digit_values_at(const char* p) {
    std::uint64_t chunk;
    std::memcpy(&chunk, p, sizeof chunk);
    return chunk ^ ZERO_CHARS;
}

// The high nibble of each byte of digit_values_at's word that was no digit:
// a byte is not a digit when its high nibble, or that of byte + 6, is set.
// A carry out of such a byte only reaches the bytes after it, so the lowest
// bit set marks the first byte that is no digit.
inline std::uint64_t non_digit_bytes(std::uint64_t digits) {
    return (digits | (digits + 0x0606060606060606ull)) & 0xF0F0F0F0F0F0F0F0ull;
}

// The run of digits at the start of the eight bytes at p: its length (0 to
// 8) and its value. Reads eight bytes whatever the run's length; the buffer
// has room behind its data for that.
inline int leading_digits(const char* p, std::uint64_t& value) {
    const std::uint64_t digits = digit_values_at(p);
    const std::uint64_t other = non_digit_bytes(digits);
    if (other == 0) {
        value = eight_digit_values(digits);
        return 8;
    }
    const int n = __builtin_ctzll(other) / 8;
    // The n digits into the top bytes (first digit highest), then the usual
    // pairwise combination of eight decimal digits.
    value = n == 0 ? 0 : eight_digit_values(digits << (8 * (8 - n)));
    return n;
}

// Appends the run of digits at q to mantissa as decimal digits and moves q
// past it; returns the run's length. The mantissa is exact while the digits
// taken into it number at most MAX_PLAIN_REAL_DIGITS (beyond, it wraps and
// the caller does not use it).
inline int take_digits(const char*& q, std::uint64_t& mantissa) {
    int total = 0;
    for (;;) {
        std::uint64_t run;
        const int n = leading_digits(q, run);
        mantissa = mantissa * POW10[n] + run;
        q += n;
        total += n;
        if (n < 8) return total;
    }
}

// An optional sign and decimal digits followed by whitespace, within 32
// bits: returns the end, or null (a longer or larger number, or anything
// else, is left to the exact scanner, which also words the error).
inline const char* parse_plain_int(const char* p, std::int32_t& out) {
    p = skip_spaces(p);
    const bool negative = *p == '-';
    const char* q = p + (negative || *p == '+');
    std::uint64_t magnitude;
    int n = leading_digits(q, magnitude);
    if (n == 8) {
        std::uint64_t rest;
        const int more = leading_digits(q + 8, rest);
        if (more > 2) return nullptr;
        magnitude = magnitude * POW10[more] + rest;
        n += more;
    }
    const std::uint64_t limit = (std::uint64_t{1} << 31) - (negative ? 0 : 1);
    if (n == 0 || magnitude > limit || !space_at(q + n)) return nullptr;
    out = static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(magnitude)
                                             : static_cast<std::int64_t>(magnitude));
    return q + n;
}

// An optional sign, digits with an optional point, an optional exponent
// with digits, followed by whitespace: the forms of %e, %f and %g at any
// precision. Returns the end, or null for anything the exact scanner must
// see (no digits, an exponent letter without digits, inf, nan, hex, a
// value out of the double range).
// Any plain real at p (no whitespace before it), as parse_plain_real; out
// of line (fast_tokens.cpp): the forms other than the usual ones.
const char* parse_any_plain_real(const char* p, const char* end, double& out);

// One digit, a point and up to seven decimals, with or without a two-digit
// exponent, followed by whitespace: %e and %f of the usual precisions, and
// most of %g, positions known after one run of digits. q is past the sign;
// returns the end, or null.
[[gnu::always_inline]] inline const char* parse_point_real(const char* q, bool negative, double& out) {
    if (!is_digit(static_cast<unsigned char>(q[0])) || q[1] != '.') return nullptr;
    std::uint64_t decimals;
    const int n = leading_digits(q + 2, decimals);
    const char* const e = q + 2 + n;
    if (n == 8) return nullptr;
    const double m = static_cast<double>(static_cast<std::uint64_t>(q[0] - '0') * POW10[n] + decimals);
    if (space_at(e)) {
        const double magnitude = m / EXACT_POWERS_OF_TEN[n];
        out = negative ? -magnitude : magnitude;
        return e;
    }
    if ((e[0] | 0x20) == 'e' && (e[1] == '-' || e[1] == '+') && is_digit(static_cast<unsigned char>(e[2])) &&
        is_digit(static_cast<unsigned char>(e[3])) && space_at(e + 4)) {
        const int exponent = (e[2] - '0') * 10 + (e[3] - '0');
        const int power = (e[1] == '-' ? -exponent : exponent) - n;
        if (power >= -MAX_EXACT_POWER && power <= MAX_EXACT_POWER) {
            const double magnitude = power >= 0 ? m * EXACT_POWERS_OF_TEN[power] : m / EXACT_POWERS_OF_TEN[-power];
            out = negative ? -magnitude : magnitude;
            return e + 4;
        }
    }
    return nullptr;
}

inline const char* parse_plain_real(const char* p, const char* end, double& out) {
    p = skip_spaces(p);
    if (is_digit(static_cast<unsigned char>(p[0])) && space_at(p + 1)) {  // a lone digit, as in "1"
        out = static_cast<double>(p[0] - '0');
        return p + 1;
    }
    const bool negative = *p == '-';
    const char* q = p + (negative || *p == '+');
    if (const char* e = parse_point_real(q, negative, out)) return e;
    return parse_any_plain_real(p, end, out);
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
    constexpr int LEAD = SHAPE_ID_DIGITS - ID_DIGITS;    // bytes in front of the whitespace
    constexpr int END = SHAPE_ID_DIGITS + 4 + DECIMALS;  // the whitespace after the value
    constexpr auto kept = [](int i) { return static_cast<char>(i > LEAD && i < END ? -1 : 0); };
    const char* const base = at - LEAD;
    // Each byte xor its form byte must be a digit value up to its limit (0 for
    // the space and the point).
    const __m128i form = _mm_setr_epi8(' ', '0', '0', '0', '0', '0', '0', ' ', '0', '.', '0', '0', '0', '0', '0', '0');
    const __m128i limit = _mm_setr_epi8(0, 9, 9, 9, 9, 9, 9, 0, 9, 0, 9, 9, 9, 9, 9, 9);
    const __m128i keep = _mm_setr_epi8(kept(0), kept(1), kept(2), kept(3), kept(4), kept(5), kept(6), kept(7), kept(8),
                                       kept(9), kept(10), kept(11), kept(12), kept(13), kept(14), kept(15));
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
    const __m128i numbers =
        _mm_add_epi64(_mm_mul_epu32(groups, _mm_setr_epi32(1000, 0, 10000, 0)), _mm_srli_epi64(groups, 32));
    id = _mm_cvtsi128_si32(numbers);
    const __m128d mantissa = _mm_cvtepi32_pd(_mm_shuffle_epi32(numbers, 2));
    value = _mm_cvtsd_f64(_mm_div_sd(mantissa, _mm_set_sd(EXACT_POWERS_OF_TEN[SHAPE_DECIMALS])));
    return base + END;
}

// " iiiiii d " or " iiiii d ": a six- or five-digit id and a value of one
// digit, as inside a grain (the 1 of its only entry). at is the whitespace
// after the token before the entry. The end, or null.
inline const char* parse_lone_digit_entry(const char* at, std::int32_t& id, double& value) {
    if (*at != ' ') return nullptr;
    const std::uint64_t digits = digit_values_at(at + 1);
    const std::uint64_t other = non_digit_bytes(digits);  // its first byte ends the id
    const int n = other == 0 ? 8 : __builtin_ctzll(other) / 8;
    const char* const v = at + 2 + n;
    if ((n != 6 && n != 5) || v[-1] != ' ' || !is_digit(static_cast<unsigned char>(v[0])) || !space_at(v + 1))
        return nullptr;
    id = static_cast<std::int32_t>(eight_digit_values(digits << (8 * (8 - n))));
    value = static_cast<double>(v[0] - '0');
    return v + 1;
}

// The shapes tried, commonest first: six- and five-digit ids, six and five
// decimals, then a lone digit. at is the whitespace after the token before
// the entry.
inline const char* parse_common_entry(const char* at, std::int32_t& id, double& value) {
    if (const char* q = parse_entry_shape<6, 6>(at, id, value)) return q;
    if (const char* q = parse_entry_shape<6, 5>(at, id, value)) return q;
    if (const char* q = parse_entry_shape<5, 6>(at, id, value)) return q;
    if (const char* q = parse_entry_shape<5, 5>(at, id, value)) return q;
    return parse_lone_digit_entry(at, id, value);
}

// A whole entry whose value has the form of %.6e: the whitespace byte
// before it, an id of one to nine digits, one whitespace byte, and a value
// "d.dddddde-dd" (or 'E', or '+', or with a minus sign in front) followed
// by whitespace (" 25 5.078609e-01 "). One sixteen-byte compare finds the
// id's length; the code for that length (and for the value's sign) has
// every position fixed, so the next entry's start does not wait on the
// bytes of this one, only on branches the processor predicts. The seven
// digits make an exact integer mantissa, and with a decimal exponent
// within the exact powers of ten one multiplication or division gives the
// correctly rounded double: the arithmetic of parse_plain_real for the same
// text. Anything else (a sign on the id, wider ids, other precisions,
// three-digit exponents, powers beyond 10^22) returns null and goes the
// token way. at is the whitespace byte after the token before the entry.
constexpr int EXP_SHAPE_MAX_ID_DIGITS = 9;  // any of them is below 2^31
constexpr int EXP_SHAPE_DECIMALS = 6;
constexpr int EXP_SHAPE_BYTES = EXP_SHAPE_DECIMALS + 6;  // "d." decimals "e-dd"

// The value at v (past its minus sign, if any); the end, or null.
template <bool NEGATIVE>
[[gnu::always_inline]] inline const char* parse_exponent_value(const char* v, double& value) {
    // Each byte, 'E' folded to 'e', xor its form byte must be a digit value
    // up to its limit (0 for the point and the letter); the exponent's sign
    // is checked on its own.
    const __m128i fold = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0, 0);
    const __m128i form = _mm_setr_epi8('0', '.', '0', '0', '0', '0', '0', '0', 'e', 0, '0', '0', 0, 0, 0, 0);
    const __m128i limit = _mm_setr_epi8(9, 0, 9, 9, 9, 9, 9, 9, 0, 0, 9, 9, 0, 0, 0, 0);
    const __m128i keep = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, 0, -1, -1, 0, 0, 0, 0);
    const __m128i bytes = _mm_and_si128(_mm_xor_si128(_mm_or_si128(load_16(v), fold), form), keep);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(bytes, limit), bytes)) != 0xFFFF ||
        (v[9] != '-' && v[9] != '+') || !space_at(v + EXP_SHAPE_BYTES))
        return nullptr;
    // The seven digits of the mantissa and the two of the exponent, from
    // the checked bytes (the point, the letter and the sign are zeros
    // there): digit pairs, then groups of three and four digits and the
    // exponent, then the mantissa from its two groups.
    const __m128i zero = _mm_setzero_si128();
    const __m128i low = _mm_madd_epi16(_mm_unpacklo_epi8(bytes, zero), _mm_setr_epi16(1, 0, 10, 1, 10, 1, 10, 1));
    const __m128i high = _mm_madd_epi16(_mm_unpackhi_epi8(bytes, zero), _mm_setr_epi16(0, 0, 10, 1, 0, 0, 0, 0));
    const __m128i groups = _mm_madd_epi16(_mm_packs_epi32(low, high), _mm_setr_epi16(100, 1, 100, 1, 0, 1, 0, 0));
    const int exponent = _mm_cvtsi128_si32(_mm_unpackhi_epi64(groups, groups));
    const int power = (v[9] == '-' ? -exponent : exponent) - EXP_SHAPE_DECIMALS;
    if (power < -MAX_EXACT_POWER || power > MAX_EXACT_POWER) return nullptr;
    const auto mantissa_groups = static_cast<std::uint64_t>(_mm_cvtsi128_si64(groups));
    const double m = static_cast<double>((mantissa_groups & 0xFFFFFFFFu) * 10000 + (mantissa_groups >> 32));
    const double magnitude = power >= 0 ? m * EXACT_POWERS_OF_TEN[power] : m / EXACT_POWERS_OF_TEN[-power];
    value = NEGATIVE ? -magnitude : magnitude;
    return v + EXP_SHAPE_BYTES;
}

// The value of a decimal entry at w, past its minus sign if NEGATIVE:
// d.dddddd (%f) checked as one word, else a lone digit or
// parse_point_real's forms. The end, or null.
template <bool NEGATIVE>
[[gnu::always_inline]] inline const char* parse_decimal_value(const char* w, double& value) {
    std::uint64_t chunk;
    std::memcpy(&chunk, w, sizeof chunk);
    // "0.000000" becomes zeros: the point must be one, each digit 0 to 9
    // (no carry leaves a byte of digits, as in leading_digits).
    const std::uint64_t d = chunk ^ 0x3030303030302E30ull;
    if (non_digit_bytes(d) == 0 && (d & 0xFF00) == 0 && space_at(w + 8)) {
        // The whole digit moved next to the decimals: a mantissa of seven digits.
        const double m = static_cast<double>(eight_digit_values(((d & 0xFF) << 8) | (d & ~0xFFFFull)));
        const double magnitude = m / EXACT_POWERS_OF_TEN[6];
        value = NEGATIVE ? -magnitude : magnitude;
        return w + 8;
    }
    if (!NEGATIVE && is_digit(static_cast<unsigned char>(w[0])) && space_at(w + 1)) {
        value = static_cast<double>(w[0] - '0');
        return w + 1;
    }
    return parse_point_real(w, NEGATIVE, value);
}

// The id of ID_DIGITS digits at digits_at, then the value; the end, or null.
template <int ID_DIGITS>
[[gnu::always_inline]] inline const char* parse_exponent_entry_of(const char* digits_at, std::int32_t& id,
                                                                  double& value) {
    static_assert(ID_DIGITS >= 1 && ID_DIGITS <= EXP_SHAPE_MAX_ID_DIGITS);
    if (!space_at(digits_at + ID_DIGITS)) return nullptr;
    const char* const v = digits_at + ID_DIGITS + 1;
    const char* const after =
        *v == '-' ? parse_exponent_value<true>(v + 1, value) : parse_exponent_value<false>(v, value);
    if (!after) return nullptr;
    // One or two digits directly; more into the top bytes of a word (first
    // digit highest), a ninth one after the eight.
    std::uint64_t number;
    if constexpr (ID_DIGITS <= 2) {
        number = static_cast<std::uint64_t>(digits_at[0] - '0');
        if constexpr (ID_DIGITS == 2) number = number * 10 + static_cast<std::uint64_t>(digits_at[1] - '0');
    } else {
        std::uint64_t chunk;
        std::memcpy(&chunk, digits_at, sizeof chunk);
        chunk ^= ZERO_CHARS;
        if constexpr (ID_DIGITS < 8)
            number = eight_digit_values(chunk << (8 * (8 - ID_DIGITS)));
        else if constexpr (ID_DIGITS == 8)
            number = eight_digit_values(chunk);
        else
            number = eight_digit_values(chunk) * 10 + static_cast<std::uint64_t>(digits_at[8] - '0');
    }
    id = static_cast<std::int32_t>(number);
    return after;
}

[[gnu::always_inline]] inline const char* parse_exponent_entry(const char* at, std::int32_t& id, double& value) {
    if (!space_at(at)) return nullptr;
    const char* const digits_at = at + 1;
    const __m128i id_digits = _mm_xor_si128(load_16(digits_at), _mm_set1_epi8('0'));
    const unsigned digit_bytes =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(id_digits, _mm_set1_epi8(9)), id_digits)));
    switch (__builtin_ctz(~digit_bytes)) {  // the id's digits, up to 16
        case 1: return parse_exponent_entry_of<1>(digits_at, id, value);
        case 2: return parse_exponent_entry_of<2>(digits_at, id, value);
        case 3: return parse_exponent_entry_of<3>(digits_at, id, value);
        case 4: return parse_exponent_entry_of<4>(digits_at, id, value);
        case 5: return parse_exponent_entry_of<5>(digits_at, id, value);
        case 6: return parse_exponent_entry_of<6>(digits_at, id, value);
        case 7: return parse_exponent_entry_of<7>(digits_at, id, value);
        case 8: return parse_exponent_entry_of<8>(digits_at, id, value);
        case 9: return parse_exponent_entry_of<9>(digits_at, id, value);
        default: return nullptr;
    }
}

// A plain count of at most MAX_ENTRIES entries at text (most are one
// digit): returns its end, or null. A count too far below zero for the
// store's count byte is left to the exact path too, which stores it on the
// calling thread.
inline const char* parse_count(const char* text, std::int32_t& count) {
    if (is_digit(static_cast<unsigned char>(text[0])) && space_at(text + 1)) {
        count = text[0] - '0';
        return text + 1;
    }
    const char* end = parse_plain_int(text, count);
    return end && count <= MAX_ENTRIES && count >= frame_store::MIN_BYTE_COUNT ? end : nullptr;
}

// A whole entry of an id of up to seven digits and a value of
// parse_decimal_value's forms (" 7 0.629409 ", "\t25\t1.5E+00 "). One
// eight-byte check finds the id's length; the code for that length and the
// value's sign has the value's position fixed, so the next entry's start
// waits only on branches the processor predicts (a file's ids mostly have
// one or two lengths), not on the bytes of this one. at is the whitespace
// byte after the token before. The end, or null.
template <int ID_DIGITS>
[[gnu::always_inline]] inline const char* parse_decimal_entry_of(const char* digits_at, std::uint64_t digits,
                                                                 std::int32_t& id, double& value) {
    static_assert(ID_DIGITS >= 1 && ID_DIGITS <= 7);
    if (!space_at(digits_at + ID_DIGITS)) return nullptr;
    const char* const v = digits_at + ID_DIGITS + 1;
    const char* const after =
        *v == '-' ? parse_decimal_value<true>(v + 1, value) : parse_decimal_value<false>(v, value);
    id = static_cast<std::int32_t>(eight_digit_values(digits << (8 * (8 - ID_DIGITS))));
    return after;
}

[[gnu::always_inline]] inline const char* parse_decimal_entry(const char* at, std::int32_t& id, double& value) {
    if (!space_at(at)) return nullptr;
    const char* const digits_at = at + 1;
    const std::uint64_t digits = digit_values_at(digits_at);
    const std::uint64_t other = non_digit_bytes(digits);  // its first byte ends the id
    switch (other == 0 ? 8 : __builtin_ctzll(other) / 8) {
        case 1: return parse_decimal_entry_of<1>(digits_at, digits, id, value);
        case 2: return parse_decimal_entry_of<2>(digits_at, digits, id, value);
        case 3: return parse_decimal_entry_of<3>(digits_at, digits, id, value);
        case 4: return parse_decimal_entry_of<4>(digits_at, digits, id, value);
        case 5: return parse_decimal_entry_of<5>(digits_at, digits, id, value);
        case 6: return parse_decimal_entry_of<6>(digits_at, digits, id, value);
        case 7: return parse_decimal_entry_of<7>(digits_at, digits, id, value);
        default: return nullptr;  // no digit, or eight and more
    }
}

// The whole-entry shapes, each fastest on the entries it takes: six- and
// five-digit ids with six or five decimals, %.6e values after ids of any
// width, and plain decimals (%f, most of %g, a lone digit) after ids of any
// width. A file keeps to one form, so each thread tries the shape that
// took its entries lately first (entry_hint, reader_internal.h), and turns
// to another once that one has taken SHAPE_VOTES entries in a row that the
// first missed. Entries none of them takes go token by token. The first
// shape, the fastest, is the one tried first again after SHAPE_PROBE
// entries: a run of the entries it does not take, such as a grain with a
// four-digit id, does not keep it out for the rest of the file.
enum entry_shape { COMMON_SHAPE, EXPONENT_SHAPE, DECIMAL_SHAPE, SHAPES };
constexpr int SHAPE_VOTES = 8;
constexpr int SHAPE_PROBE = 4096;

[[gnu::always_inline]] inline const char* parse_entry_shape(int shape, const char* at, std::int32_t& id,
                                                            double& value) {
    switch (shape) {
        case COMMON_SHAPE: return parse_common_entry(at, id, value);
        case EXPONENT_SHAPE: return parse_exponent_entry(at, id, value);
        default: return parse_decimal_entry(at, id, value);
    }
}

// An entry by the shapes other than the preferred one, which missed it;
// counts the vote of the one that takes it. The end, or null.
inline const char* parse_entry_other_shapes(const char* at, std::int32_t& id, double& value, entry_hint& hint) {
    for (int shape = 0; shape < SHAPES; ++shape) {
        if (shape == hint.preferred) continue;
        const char* const after = parse_entry_shape(shape, at, id, value);
        if (!after) continue;
        if (shape != hint.candidate) hint.candidate = shape, hint.votes = 0;
        if (++hint.votes == SHAPE_VOTES) hint.preferred = shape, hint.votes = 0, hint.probe = SHAPE_PROBE;
        return after;
    }
    return nullptr;
}

// parse_plain_point with the preferred shape known at compile time, so that
// an entry costs no choice between the shapes while that one takes them.
template <int PREFERRED, class Sink>
inline const char* parse_plain_point_as(const char* q, const char* end, Sink& sink, int p, entry_hint& hint) {
    std::int32_t count;
    q = parse_count(skip_spaces(q), count);
    if (!q) return nullptr;
    sink.begin_point(static_cast<std::size_t>(p));
    for (int l = 1; l <= count; ++l) {
        std::int32_t id;
        double value;
        // q is the whitespace after the token before; one byte of it is usual.
        const char* after = parse_entry_shape(PREFERRED, q, id, value);
        if (after) [[likely]] {
            hint.votes = 0;
            if (PREFERRED != COMMON_SHAPE && --hint.probe == 0) hint.preferred = COMMON_SHAPE;
        } else if (!(after = parse_entry_other_shapes(q, id, value, hint))) {
            q = parse_plain_int(q, id);
            if (!q) return nullptr;
            after = parse_plain_real(q, end, value);
            if (!after) return nullptr;
        }
        q = after;
        sink.add_entry(l, id, value);
    }
    sink.end_point(static_cast<std::size_t>(p), count);
    return q;
}

// One plain point into a sink (frame_store::writer, or a piece's arena): its
// count and entries. Returns the end of its last token, or null when any
// token is not plain (nothing is wrong then; the caller leaves the point
// to the token-by-token path, which writes it again).
template <class Sink>
inline const char* parse_plain_point(const char* q, const char* end, Sink& sink, int p, entry_hint& hint) {
    switch (hint.preferred) {
        case COMMON_SHAPE: return parse_plain_point_as<COMMON_SHAPE>(q, end, sink, p, hint);
        case EXPONENT_SHAPE: return parse_plain_point_as<EXPONENT_SHAPE>(q, end, sink, p, hint);
        default: return parse_plain_point_as<DECIMAL_SHAPE>(q, end, sink, p, hint);
    }
}

// An optional sign and any number of digits followed by whitespace, within
// 32 bits (leading zeros as in "+00000000001" are what parse_plain_int
// leaves): the end, or null.
inline const char* parse_careful_int(const char* p, std::int32_t& out) {
    p = skip_spaces(p);
    const bool negative = *p == '-';
    const char* q = p + (negative || *p == '+');
    if (!is_digit(static_cast<unsigned char>(*q))) return nullptr;
    std::uint64_t magnitude = 0;
    const std::uint64_t limit = (std::uint64_t{1} << 31) - (negative ? 0 : 1);
    for (; is_digit(static_cast<unsigned char>(*q)); ++q) {
        magnitude = magnitude * 10 + static_cast<unsigned>(*q - '0');
        if (magnitude > limit) return nullptr;
    }
    if (!space_at(q)) return nullptr;
    out = static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(magnitude)
                                             : static_cast<std::int64_t>(magnitude));
    return q;
}

}  // namespace reading_detail
