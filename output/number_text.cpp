#include "output/number_text.h"

#include "core/digits.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

constexpr int KEPT_DIGITS = 17;                   // significant digits of the first rounding
constexpr int EXPONENT_DIGITS = 7;                // significant digits of the exponent form
constexpr int FIXED_DECIMALS = 6;                 // digits after the point of the fixed form
constexpr int FRACTION_DIGITS = KEPT_DIGITS - 1;  // after the point of the 17
constexpr int CHUNK_DIGITS = 8;                   // digit characters handled as one word

constexpr std::uint64_t KEPT_END = POW10[KEPT_DIGITS];  // one past the largest 17-digit number

// Dropped digits when 17 are rounded to 7, and the half of that unit.
constexpr int EXPONENT_DROPPED = KEPT_DIGITS - EXPONENT_DIGITS;
constexpr std::uint64_t EXPONENT_UNIT = POW10[EXPONENT_DROPPED];
constexpr std::uint64_t EXPONENT_HALF = EXPONENT_UNIT / 2;
constexpr auto EXPONENT_LOW = static_cast<std::uint32_t>(POW10[EXPONENT_DIGITS - 1]);
constexpr auto EXPONENT_END = static_cast<std::uint32_t>(POW10[EXPONENT_DIGITS]);

// A double m * 2^-k with m odd has the exact expansion m * 5^k, which has at
// least 19 digits once k exceeds this (5^26 > 10^18): no tie at digit 18.
constexpr int MAX_TIE_SHIFT = 25;

constexpr int MANTISSA_BITS = 52;
constexpr int EXPONENT_BIAS = 1075;  // bias plus the mantissa bits
constexpr int SUBNORMAL_SHIFT = 1074;

// Scientific text from std::to_chars: "d.dddddddddddddddde-308" and shorter,
// with room to read the 16 fraction digits as whole words.
constexpr std::size_t SCIENTIFIC_BUFFER = 32;

constexpr char INF_MANTISSA[] = "1.#INF00";
constexpr char NAN_MANTISSA[] = "1.#QNAN0";
constexpr char ZERO_EXPONENT[] = "e+000";

// A magnitude rounded to 17 significant digits: digits * 10^(exponent - 16),
// digits in [10^16, 10^17), or digits 0 for zero.
struct rounded17 {
    std::uint64_t digits;
    int exponent;
};

char* copy_text(const char* text, std::size_t length, char* out) {
    std::memcpy(out, text, length);
    return out + length;
}

template <std::size_t N>
char* copy_text(const char (&text)[N], char* out) {
    return copy_text(text, N - 1, out);
}

// Eight characters as one word, the first character in the low byte.
std::uint64_t load_word(const char* text) {
    std::uint64_t word;
    std::memcpy(&word, text, sizeof word);
    if constexpr (std::endian::native == std::endian::big) {
        word = __builtin_bswap64(word);
    }
    return word;
}

void store_word(std::uint64_t word, char* out) {
    if constexpr (std::endian::native == std::endian::big) {
        word = __builtin_bswap64(word);
    }
    std::memcpy(out, &word, sizeof word);
}

// The first `count` characters of a word, the rest made '0'.
std::uint64_t pad_with_zeros(std::uint64_t word, int count) {
    if (count >= CHUNK_DIGITS) {
        return word;
    }
    if (count <= 0) {
        return ZERO_CHARS;
    }
    const std::uint64_t keep = (std::uint64_t{1} << (8 * count)) - 1;
    return (word & keep) | (ZERO_CHARS & ~keep);
}

constexpr std::uint64_t text_word(const char (&text)[CHUNK_DIGITS + 1]) {
    std::uint64_t word = 0;
    for (int i = CHUNK_DIGITS - 1; i >= 0; --i) {
        word = word << 8 | static_cast<unsigned char>(text[i]);
    }
    return word;
}

// The exponent mark of to_chars scientific text: two exponent digits, or
// three from 1e100 on.
const char* exponent_mark(const char* end) { return end[-4] == 'e' ? end - 4 : end - 5; }

// Reads "d[.ddd]e(+|-)xx[x]" as written by std::to_chars for a positive
// value into a buffer of SCIENTIFIC_BUFFER bytes, widening the digits to 17.
rounded17 parse_scientific(const char* text, const char* end) {
    const char* e = exponent_mark(end);
    const int fraction_count = static_cast<int>(e - text) - 2;
    const std::uint64_t high = pad_with_zeros(load_word(text + 2), fraction_count);
    const std::uint64_t low = pad_with_zeros(load_word(text + 2 + CHUNK_DIGITS), fraction_count - CHUNK_DIGITS);
    const std::uint64_t digits = static_cast<std::uint64_t>(text[0] - '0') * POW10[FRACTION_DIGITS] +
                                 eight_digits_value(high) * POW10[CHUNK_DIGITS] + eight_digits_value(low);
    int exponent = 0;
    for (const char* p = e + 2; p < end; ++p) {
        exponent = exponent * 10 + (*p - '0');
    }
    return {digits, e[1] == '-' ? -exponent : exponent};
}

// std::to_chars rounds an exact tie to even; the first rounding must go away
// from zero. A tie at the 18th digit means the exact expansion has exactly 18
// digits, so detect that case and round it up here.
bool round_eighteen_digit_tie(double magnitude, rounded17& result) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(magnitude);
    const int biased = static_cast<int>(bits >> MANTISSA_BITS);
    std::uint64_t mantissa = bits & ((std::uint64_t{1} << MANTISSA_BITS) - 1);
    int power = -SUBNORMAL_SHIFT;
    if (biased != 0) {
        mantissa |= std::uint64_t{1} << MANTISSA_BITS;
        power = biased - EXPONENT_BIAS;
    }
    const int trailing = std::countr_zero(mantissa);
    mantissa >>= trailing;
    power += trailing;
    if (power >= 0 || -power > MAX_TIE_SHIFT) {
        return false;
    }
    unsigned __int128 expansion = mantissa;
    for (int k = 0; k < -power; ++k) {
        expansion *= 5;
    }
    if (expansion < KEPT_END || expansion >= POW10[KEPT_DIGITS + 1]) {
        return false;
    }
    // magnitude = expansion * 10^power, with expansion = d.ddd * 10^17. Rounding
    // up cannot carry to 10^17: 10^18 - 5 is 5 times an odd number above 2^53.
    result = {static_cast<std::uint64_t>(expansion / 10) + 1, KEPT_DIGITS + power};
    return true;
}

// The first rounding, exact for every finite non-negative magnitude.
rounded17 round17_exact(double magnitude) {
    if (magnitude == 0.0) {
        return {0, 0};
    }
    rounded17 result;
    if (round_eighteen_digit_tie(magnitude, result)) {
        return result;
    }
    char text[SCIENTIFIC_BUFFER] = {};
    const auto end =
        std::to_chars(text, text + sizeof text, magnitude, std::chars_format::scientific, KEPT_DIGITS - 1).ptr;
    return parse_scientific(text, end);
}

// Writes value as exactly `count` decimal digits, zero-padded on the left.
char* write_digits(std::uint64_t value, int count, char* out) {
    for (int i = count - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + count;
}

// "00" to "99": two digits per step keeps the division chains short.
constexpr auto DIGIT_PAIRS = [] {
    std::array<char, 200> pairs{};
    for (int i = 0; i < 100; ++i) {
        pairs[2 * i] = static_cast<char>('0' + i / 10);
        pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}();

// Digits of a number below 10^7, the first alone and then in pairs, by
// multiplications: n * ceil(2^52 / 10^6) / 2^52 is n / 10^6 plus less than
// 2.3e-9, and after each multiplication of the fraction by 100 the error,
// at most 100 times larger, stays below the distance to the next digit.
constexpr int DIGIT_FRACTION_BITS = 52;
constexpr std::uint64_t DIGIT_FRACTION_MASK = (std::uint64_t{1} << DIGIT_FRACTION_BITS) - 1;
constexpr std::uint64_t MILLIONTH_SCALE = (std::uint64_t{1} << DIGIT_FRACTION_BITS) / POW10[EXPONENT_DIGITS - 1] + 1;

std::uint64_t pair_chars(std::uint64_t& fraction) {
    fraction = (fraction & DIGIT_FRACTION_MASK) * 100;
    std::uint16_t pair;
    std::memcpy(&pair, &DIGIT_PAIRS[2 * (fraction >> DIGIT_FRACTION_BITS)], sizeof pair);
    return pair;
}

// "d.dddddd" of seven digits as one word, the first character in the low byte.
std::uint64_t mantissa_word(std::uint32_t seven_digits) {
    std::uint64_t fraction = seven_digits * MILLIONTH_SCALE;
    std::uint64_t word = ('0' + (fraction >> DIGIT_FRACTION_BITS)) | std::uint64_t{'.'} << 8;
    word |= pair_chars(fraction) << 16;
    word |= pair_chars(fraction) << 32;
    word |= pair_chars(fraction) << 48;
    return word;
}

// The exponent form of seven digits (10^6 to 10^7; 10^7, from rounding up,
// carries into the exponent): "d.dddddd", then "e", the sign and three digits.
[[gnu::always_inline]] inline char* write_exponent_text(std::uint32_t seven_digits, int exponent, char* out) {
    if (seven_digits == EXPONENT_END) {
        seven_digits = EXPONENT_LOW;
        ++exponent;
    }
    store_word(mantissa_word(seven_digits), out);
    out += CHUNK_DIGITS;
    const unsigned magnitude = static_cast<unsigned>(exponent < 0 ? -exponent : exponent);
    out[0] = 'e';
    out[1] = exponent < 0 ? '-' : '+';
    out[2] = static_cast<char>('0' + magnitude / 100);
    std::memcpy(out + 3, &DIGIT_PAIRS[2 * (magnitude % 100)], 2);
    return out + 5;
}

// Fixed text when all 17 digits lie at or above the sixth decimal place.
char* write_fixed_unrounded(rounded17 r, char* out) {
    char digits[KEPT_DIGITS];
    write_digits(r.digits, KEPT_DIGITS, digits);
    const int integer_digits = r.exponent + 1;
    const auto digit_at = [&](int i) { return i < KEPT_DIGITS ? digits[i] : '0'; };
    for (int i = 0; i < integer_digits; ++i) {
        *out++ = digit_at(i);
    }
    *out++ = '.';
    for (int i = integer_digits; i < integer_digits + FIXED_DECIMALS; ++i) {
        *out++ = digit_at(i);
    }
    return out;
}

// Fixed text of a count of millionths.
char* write_millionths(std::uint64_t millionths, char* out) {
    out = std::to_chars(out, out + FIXED_TEXT_MAX, millionths / POW10[FIXED_DECIMALS]).ptr;
    *out++ = '.';
    return write_digits(millionths % POW10[FIXED_DECIMALS], FIXED_DECIMALS, out);
}

// The exponent form from digits rounded to 17.
char* write_rounded_exponent(rounded17 r, char* out) {
    auto seven = static_cast<std::uint32_t>(r.digits / EXPONENT_UNIT);
    if (r.digits % EXPONENT_UNIT >= EXPONENT_HALF) {
        ++seven;
    }
    return write_exponent_text(seven, r.exponent, out);
}

// Dropped digits that start like these lie within 100 units of the 17th digit
// of a halfway point. The shortest digits of a normal double are within 12
// such units of its exact value, so elsewhere they round the same way.
constexpr std::uint64_t JUST_BELOW_HALF = text_word("49999999");
constexpr std::uint64_t JUST_ABOVE_HALF = text_word("50000000");
constexpr int LAST_PRINTED_SHIFT = 8 * (CHUNK_DIGITS - 1);  // "d.dddddd" ends in byte 7

// The exponent form of a normal positive magnitude. Most values copy their
// seven digits straight from the shortest text; a carry through a 9, or
// digits too close to a halfway point, take the digit arithmetic.
char* write_normal_exponent(double magnitude, char* out) {
    char text[SCIENTIFIC_BUFFER] = {};
    const char* end = std::to_chars(text, text + sizeof text, magnitude, std::chars_format::scientific).ptr;
    const char* e = exponent_mark(end);
    const int fraction_count = static_cast<int>(e - text) - 2;
    const std::uint64_t dropped =
        pad_with_zeros(load_word(text + EXPONENT_DIGITS + 1), fraction_count - (EXPONENT_DIGITS - 1));
    if (dropped == JUST_BELOW_HALF || dropped == JUST_ABOVE_HALF) {
        return write_rounded_exponent(round17_exact(magnitude), out);
    }
    std::uint64_t printed = pad_with_zeros(load_word(text), fraction_count + 2);
    printed = (printed & ~std::uint64_t{0xff00}) | std::uint64_t{'.'} << 8;
    if ((dropped & 0xff) >= '5') {
        if ((printed >> LAST_PRINTED_SHIFT) == '9') {
            return write_rounded_exponent(parse_scientific(text, end), out);
        }
        printed += std::uint64_t{1} << LAST_PRINTED_SHIFT;
    }
    store_word(printed, out);
    out += CHUNK_DIGITS;
    *out++ = 'e';
    *out++ = e[1];
    if (end - e == 4) {
        *out++ = '0';
    }
    for (const char* p = e + 2; p < end; ++p) {
        *out++ = *p;
    }
    return out;
}

// The largest power of ten the scaling below multiplies by: 10^18 fits in
// 64 bits, so mantissa * 10^k is exact in 128.
constexpr int MAX_SCALE_POWER = 18;
constexpr int FIRST_DOUBLE_EXPONENT = 1023;  // the bias of the binary exponent
// The first rounding (to 17 digits) moves a value by at most 0.5e-10 of the
// seventh digit's unit; 2^-32 of that unit is more, so a fraction farther
// than this from one half rounds the same way with or without it.
constexpr int HALFWAY_MARGIN_BITS = 32;

// The integer significand of a normal double's bit pattern, the hidden bit set.
constexpr std::uint64_t normal_significand(std::uint64_t bits) {
    return (bits & ((std::uint64_t{1} << MANTISSA_BITS) - 1)) | std::uint64_t{1} << MANTISSA_BITS;
}

// floor(log10(2^e)) for the exponents of doubles.
constexpr int floor_log10_of_power_of_two(int e) { return (e * 315653) >> 20; }

// Whether a fraction of `shift` bits rounds the seventh digit up (1) or
// down (0), or -1 when it lies within the margin of one half.
template <typename Word>
int fraction_rounding(Word fraction, int shift) {
    const Word half = Word{1} << (shift - 1);
    const Word margin = shift >= HALFWAY_MARGIN_BITS ? Word{1} << (shift - HALFWAY_MARGIN_BITS) : Word{0};
    if ((fraction > half ? fraction - half : half - fraction) <= margin) return -1;
    return fraction > half ? 1 : 0;
}

// The whole part of mantissa * 10^k * 2^-shift, and how the bits shifted
// out round it (fraction_rounding).
struct scaled_digits {
    std::uint64_t whole;
    int rounding;
};

// For a shift below 64, the commonest case: the fraction lies in the low word.
[[gnu::always_inline]] inline scaled_digits scale_in_low_word(std::uint64_t mantissa, int k, int shift) {
    const unsigned __int128 scaled = static_cast<unsigned __int128>(mantissa) * POW10[k];
    const auto high = static_cast<std::uint64_t>(scaled >> 64), low = static_cast<std::uint64_t>(scaled);
    return {high << (64 - shift) | low >> shift,
            fraction_rounding<std::uint64_t>(low & ((std::uint64_t{1} << shift) - 1), shift)};
}

// The exponent form of a normal positive magnitude by exact integer
// arithmetic: magnitude = mantissa * 2^-shift, so magnitude * 10^k is
// mantissa * 10^k, a 128-bit integer, shifted right; its whole part gives the
// seven digits and the bits shifted out the fraction. Returns null when the
// power of ten is out of range or the fraction is too near one half for the
// two roundings to be decided here.
char* write_scaled_exponent(double magnitude, char* out) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(magnitude);
    const int biased = static_cast<int>(bits >> MANTISSA_BITS);
    const std::uint64_t mantissa = normal_significand(bits);
    const int shift = EXPONENT_BIAS - biased;
    // The estimate is the decimal exponent or one below it.
    int exponent = floor_log10_of_power_of_two(biased - FIRST_DOUBLE_EXPONENT);
    for (int attempt = 0; attempt < 2; ++attempt, ++exponent) {
        const int k = EXPONENT_DIGITS - 1 - exponent;
        if (k < 0 || k > MAX_SCALE_POWER || shift <= 0 || shift >= 128) return nullptr;
        scaled_digits d;
        if (shift < 64) {
            d = scale_in_low_word(mantissa, k, shift);
        } else {
            const unsigned __int128 scaled = static_cast<unsigned __int128>(mantissa) * POW10[k];
            d.whole = static_cast<std::uint64_t>(scaled >> shift);
            d.rounding = fraction_rounding<unsigned __int128>(
                scaled - (static_cast<unsigned __int128>(d.whole) << shift), shift);
        }
        if (d.whole >= EXPONENT_END) continue;
        if (d.rounding < 0) return nullptr;
        return write_exponent_text(static_cast<std::uint32_t>(d.whole + static_cast<std::uint64_t>(d.rounding)),
                                   exponent, out);
    }
    return nullptr;
}

// The range of most sums of squares, from 2^-4 up to 2^4: as bit patterns
// of positive doubles, [COMMON_LOW_BITS, COMMON_END_BITS).
constexpr std::uint64_t COMMON_LOW_BITS = std::uint64_t{FIRST_DOUBLE_EXPONENT - 4} << MANTISSA_BITS;
constexpr std::uint64_t COMMON_END_BITS = std::uint64_t{FIRST_DOUBLE_EXPONENT + 4} << MANTISSA_BITS;

// The exponent form of a magnitude in the common range (bits its bit
// pattern), as write_scaled_exponent computes it, with the decimal exponent
// found by comparisons. Returns null when the fraction is too near one half
// to decide the rounding here.
char* write_common_exponent(double magnitude, std::uint64_t bits, char* out) {
    const int shift = EXPONENT_BIAS - static_cast<int>(bits >> MANTISSA_BITS);  // 49 to 56
    // 0.1 as a double lies just above 1/10, and no double between them.
    const int exponent = (magnitude >= 0.1) + (magnitude >= 1.0) + (magnitude >= 10.0) - 2;
    const scaled_digits d = scale_in_low_word(normal_significand(bits), EXPONENT_DIGITS - 1 - exponent, shift);
    if (d.rounding < 0) return nullptr;
    return write_exponent_text(static_cast<std::uint32_t>(d.whole + static_cast<std::uint64_t>(d.rounding)), exponent,
                               out);
}

// Every value the common range leaves. Kept out of line, so that the
// common case needs none of its registers.
[[gnu::noinline]] char* format_other_exponent(double v, char* out) {
    if (std::isnan(v)) {
        return copy_text(ZERO_EXPONENT, copy_text(NAN_MANTISSA, out));
    }
    if (std::signbit(v)) {
        *out++ = '-';
    }
    const double magnitude = std::fabs(v);
    if (std::isinf(magnitude)) {
        return copy_text(ZERO_EXPONENT, copy_text(INF_MANTISSA, out));
    }
    if (std::isnormal(magnitude)) {
        if (char* end = write_scaled_exponent(magnitude, out)) return end;
        return write_normal_exponent(magnitude, out);
    }
    return write_rounded_exponent(round17_exact(magnitude), out);
}

}  // namespace

char* format_exponent(double v, char* out) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    if (bits - COMMON_LOW_BITS < COMMON_END_BITS - COMMON_LOW_BITS) {
        if (char* end = write_common_exponent(v, bits, out)) return end;
    }
    return format_other_exponent(v, out);
}

char* format_fixed(double v, char* out) {
    if (std::isnan(v)) {
        return copy_text(NAN_MANTISSA, out);
    }
    if (std::signbit(v)) {
        *out++ = '-';
    }
    const double magnitude = std::fabs(v);
    if (std::isinf(magnitude)) {
        return copy_text(INF_MANTISSA, out);
    }
    const rounded17 r = round17_exact(magnitude);
    if (r.digits == 0) {
        return write_millionths(0, out);
    }
    // Digits from 10^exponent down to 10^-6 survive the second rounding.
    const int kept = r.exponent + 1 + FIXED_DECIMALS;
    if (kept >= KEPT_DIGITS) {
        return write_fixed_unrounded(r, out);
    }
    if (kept < 0) {
        return write_millionths(0, out);
    }
    const std::uint64_t unit = POW10[KEPT_DIGITS - kept];
    std::uint64_t millionths = r.digits / unit;
    if (r.digits % unit >= unit / 2) {
        ++millionths;
    }
    return write_millionths(millionths, out);
}
