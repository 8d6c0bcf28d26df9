// Decimal digit helpers shared by the number parser and the formatter.
#pragma once

#include <cstdint>

// 10^0 ... 10^19: every power of ten a 64-bit word holds.
inline constexpr std::uint64_t POW10[] = {
    1ull,
    10ull,
    100ull,
    1000ull,
    10000ull,
    100000ull,
    1000000ull,
    10000000ull,
    100000000ull,
    1000000000ull,
    10000000000ull,
    100000000000ull,
    1000000000000ull,
    10000000000000ull,
    100000000000000ull,
    1000000000000000ull,
    10000000000000000ull,
    100000000000000000ull,
    1000000000000000000ull,
    10000000000000000000ull,
};

// The powers of ten that a double holds exactly: 10^0 ... 10^22.
inline constexpr int MAX_EXACT_POWER = 22;
inline constexpr double EXACT_POWERS_OF_TEN[MAX_EXACT_POWER + 1] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                                    1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                                    1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Eight digit characters in one word.
inline constexpr std::uint64_t ZERO_CHARS = 0x3030303030303030ull;  // "00000000"

// Value of eight digit values (0 to 9, one a byte) in a word, the low byte
// the most significant digit.
inline std::uint64_t eight_digit_values(std::uint64_t digits) {
    digits = ((digits & 0x0f0f0f0f0f0f0f0full) * (10 * 256 + 1)) >> 8;
    digits = ((digits & 0x00ff00ff00ff00ffull) * (100 * 65536 + 1)) >> 16;
    return ((digits & 0x0000ffff0000ffffull) * (10000 * (1ull << 32) + 1)) >> 32;
}

// Value of eight digit characters in a word, the low byte the most significant.
inline std::uint64_t eight_digits_value(std::uint64_t chunk) { return eight_digit_values(chunk - ZERO_CHARS); }
