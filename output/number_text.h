// Text of real numbers in the two forms the program writes: the exponent
// form of the snapshot files (6.000000e+001) and the fixed form of the
// console time line (60.000000).
//
// Both take their digits from two roundings: the exact decimal expansion of
// the value is rounded to 17 significant digits, and those digits are then
// rounded to the printed ones; each time a first dropped digit of 5 or more
// rounds the magnitude up. Infinities print as 1.#INF00 and a NaN as 1.#QNAN0.
//
// The functions are pure: they keep no state, so any number of threads may
// call them at once. They write no terminator and return the end pointer.
#pragma once

#include <cstddef>

// "-1.234567e+308": sign, digit, point, six digits, 'e', sign, three digits.
inline constexpr std::size_t EXPONENT_TEXT_MAX = 14;

// A value that prints with no minus sign, a NaN among them, always takes
// exactly this many characters.
inline constexpr std::size_t UNSIGNED_EXPONENT_TEXT = EXPONENT_TEXT_MAX - 1;

// "-" and 309 integer digits for the largest double, then ".000000".
inline constexpr std::size_t FIXED_TEXT_MAX = 317;

// Writes at most EXPONENT_TEXT_MAX characters at out.
char* format_exponent(double v, char* out);

// Writes at most FIXED_TEXT_MAX characters at out.
char* format_fixed(double v, char* out);
