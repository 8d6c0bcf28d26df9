// The fast path's conversion of plain reals of any form (see fast_tokens.h).
#include "reading/fast_tokens.h"

namespace reading_detail {

// Any plain real at p (no whitespace before it), as parse_plain_real.
const char* parse_any_plain_real(const char* p, const char* end, double& out) {
    const bool negative = *p == '-';
    const char* const text = p + (*p == '+');  // what std::from_chars would take
    const char* q = text + negative;
    std::uint64_t mantissa = 0;
    int digits = take_digits(q, mantissa);
    int fraction = 0;
    if (*q == '.') {
        ++q;
        fraction = take_digits(q, mantissa);
        digits += fraction;
    }
    if (digits == 0) return nullptr;
    int exponent = 0;
    if ((*q | 0x20) == 'e') {
        const char* e = q + 1;
        const bool below = *e == '-';
        e += below || *e == '+';
        std::uint64_t value;
        const int n = leading_digits(e, value);
        if (n == 0 || n > MAX_PLAIN_EXPONENT_DIGITS) return nullptr;
        exponent = below ? -static_cast<int>(value) : static_cast<int>(value);
        q = e + n;
    }
    if (!space_at(q)) return nullptr;
    const int power = exponent - fraction;
    if (digits <= MAX_PLAIN_REAL_DIGITS && mantissa <= MAX_EXACT_MANTISSA && power >= -MAX_EXACT_POWER &&
        power <= MAX_EXACT_POWER) {
        const double m = static_cast<double>(mantissa);
        const double magnitude = power >= 0 ? m * EXACT_POWERS_OF_TEN[power] : m / EXACT_POWERS_OF_TEN[-power];
        out = negative ? -magnitude : magnitude;
        return q;
    }
    if (digits <= MAX_PLAIN_REAL_DIGITS && mantissa == 0) {
        out = negative ? -0.0 : 0.0;
        return q;
    }
    // Plain, but not for one operation: the correctly rounded conversion of
    // the library, which reads this syntax exactly as the token rules do.
    auto [ptr, ec] = std::from_chars(text, end, out);
    if (ec != std::errc() || ptr != q) return nullptr;
    return q;
}

}  // namespace reading_detail
