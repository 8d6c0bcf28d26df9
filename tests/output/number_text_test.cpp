// The number formatter against hand-checked cases and, over millions of
// doubles, against a slow reference that works on the exact decimal digits.

#include "output/number_text.h"

#include <gtest/gtest.h>
#include <bit>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();
constexpr double SMALLEST_SUBNORMAL = std::numeric_limits<double>::denorm_min();
constexpr double LARGEST = std::numeric_limits<double>::max();

// Guards the bytes behind the text: the formatters write no terminator.
constexpr char UNTOUCHED = '\x7f';
constexpr std::size_t GUARD = 8;

std::string exponent_text(double v) {
    char buffer[EXPONENT_TEXT_MAX + GUARD];
    std::memset(buffer, UNTOUCHED, sizeof buffer);
    char* end = format_exponent(v, buffer);
    return std::string(buffer, end);
}

std::string fixed_text(double v) {
    char buffer[FIXED_TEXT_MAX + GUARD];
    std::memset(buffer, UNTOUCHED, sizeof buffer);
    char* end = format_fixed(v, buffer);
    return std::string(buffer, end);
}

// ---------------------------------------------------------------------------
// Reference: the exact decimal expansion from snprintf, rounded on the digit
// string. Slow and plain on purpose.

// A magnitude as significant digits d0 d1 d2 ... meaning d0.d1d2... * 10^exponent.
struct decimal_digits {
    std::string digits;
    int exponent;
};

// Digits after the point that "%.*e" needs to print v with no rounding at all,
// plus at least one: v = f * 2^x with f in [0.5, 1) has at most 53 - x binary,
// hence decimal, fraction digits, and fewer than 17 integer digits while x <= 53.
int exact_precision(double magnitude) {
    constexpr int ALWAYS_EXACT = 800;  // every double has at most 767 significant digits
    if (!std::isnormal(magnitude)) {
        return ALWAYS_EXACT;
    }
    int x = 0;
    std::frexp(magnitude, &x);
    if (x > 53) {
        return 310;  // an integer of at most 309 digits
    }
    return std::min(ALWAYS_EXACT, 53 - x + 17);
}

decimal_digits exact_expansion(double magnitude) {
    static thread_local char text[1000];
    const int precision = exact_precision(magnitude);
    std::snprintf(text, sizeof text, "%.*e", precision, magnitude);
    decimal_digits d;
    const char* p = text;
    d.digits.push_back(*p++);
    ++p;  // the point
    while (*p != 'e') {
        d.digits.push_back(*p++);
    }
    d.exponent = std::atoi(p + 1);
    // The precision has room to spare, so the expansion ends in printed zeros.
    if (d.digits.back() != '0') {
        ADD_FAILURE() << "reference precision too small for " << text;
    }
    return d;
}

// Adds one unit in the last place of a digit string; true when it overflows.
bool increment_digits(std::string& digits) {
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        if (*it != '9') {
            ++*it;
            return false;
        }
        *it = '0';
    }
    digits.insert(digits.begin(), '1');
    return true;
}

// Keeps `count` significant digits, a dropped 5 or more rounding up.
decimal_digits round_significant(decimal_digits d, std::size_t count) {
    if (d.digits.size() <= count) {
        d.digits.append(count - d.digits.size(), '0');
        return d;
    }
    const bool up = d.digits[count] >= '5';
    d.digits.resize(count);
    if (up && increment_digits(d.digits)) {
        d.digits.pop_back();
        ++d.exponent;
    }
    return d;
}

std::string exponent_from_exact(const decimal_digits& exact, bool negative) {
    const decimal_digits seventeen = round_significant(exact, 17);
    decimal_digits seven = round_significant(seventeen, 7);
    if (seven.digits == "0000000") {
        seven.exponent = 0;
    }
    char exponent[16];
    std::snprintf(exponent, sizeof exponent, "%c%03d", seven.exponent < 0 ? '-' : '+', std::abs(seven.exponent));
    return std::string(negative ? "-" : "") + seven.digits[0] + "." + seven.digits.substr(1) + "e" + exponent;
}

std::string fixed_from_exact(const decimal_digits& exact, bool negative) {
    const decimal_digits seventeen = round_significant(exact, 17);
    std::string integer_part(1, '0');
    std::string fraction;
    if (seventeen.digits == std::string(17, '0')) {
        // zero: nothing after the point either
    } else if (seventeen.exponent >= 0) {
        std::string digits = seventeen.digits;
        const std::size_t integer_digits = static_cast<std::size_t>(seventeen.exponent) + 1;
        if (digits.size() < integer_digits) {
            digits.append(integer_digits - digits.size(), '0');
        }
        integer_part = digits.substr(0, integer_digits);
        fraction = digits.substr(integer_digits);
    } else {
        fraction = std::string(static_cast<std::size_t>(-seventeen.exponent - 1), '0') + seventeen.digits;
    }
    if (fraction.size() > 6) {
        const bool up = fraction[6] >= '5';
        fraction.resize(6);
        if (up) {
            std::string all = integer_part + fraction;
            increment_digits(all);
            integer_part = all.substr(0, all.size() - 6);
            fraction = all.substr(all.size() - 6);
        }
    }
    fraction.append(6 - fraction.size(), '0');
    return std::string(negative ? "-" : "") + integer_part + "." + fraction;
}

struct reference_texts {
    std::string exponent;
    std::string fixed;
};

reference_texts reference(double v) {
    if (std::isinf(v)) {
        return v < 0 ? reference_texts{"-1.#INF00e+000", "-1.#INF00"} : reference_texts{"1.#INF00e+000", "1.#INF00"};
    }
    const decimal_digits exact = exact_expansion(std::fabs(v));
    return {exponent_from_exact(exact, std::signbit(v)), fixed_from_exact(exact, std::signbit(v))};
}

// ---------------------------------------------------------------------------
// Hand-checked cases. The reference must agree with them as well.

struct text_case {
    double value;
    const char* expected;
};

const text_case EXPONENT_CASES[] = {
    {1.0, "1.000000e+000"},
    {0.5, "5.000000e-001"},
    {60.0, "6.000000e+001"},
    {59.6, "5.960000e+001"},
    {0.0, "0.000000e+000"},
    {-0.0, "-0.000000e+000"},
    {0.1, "1.000000e-001"},
    {SMALLEST_SUBNORMAL, "4.940656e-324"},
    {LARGEST, "1.797693e+308"},
    {-LARGEST, "-1.797693e+308"},
    {2.2250738585072014e-308, "2.225074e-308"},  // smallest normal
    {-0.5, "-5.000000e-001"},
    {-2.5e-7, "-2.500000e-007"},
    // Exact ties at the 7th digit go away from zero (to_chars would go to even).
    {1234566.5, "1.234567e+006"},
    {-1234566.5, "-1.234567e+006"},
    {1048576.5, "1.048577e+006"},
    // Exact value 1.23458149999999999835...: 17 digits give 1.2345815000000000,
    // which rounds up, although one rounding of the exact value would not.
    {1.2345815, "1.234582e+000"},
    {-1.2345815, "-1.234582e+000"},
    {1.2345685, "1.234569e+000"},  // 1.2345684999999999|576 -> ...85000000000
    // 9.9999995 is stored as 9.99999949999999948...; the next double up
    // carries into the exponent.
    {9.9999995, "9.999999e+000"},
    {9.999999500000001, "1.000000e+001"},
    {0.99999995, "9.999999e-001"},
    {999999.95000000005, "1.000000e+006"},
    {1125899906842624.25, "1.125900e+015"},
    {1e300, "1.000000e+300"},
    {1e-300, "1.000000e-300"},
    {INF, "1.#INF00e+000"},
    {-INF, "-1.#INF00e+000"},
    {NOT_A_NUMBER, "1.#QNAN0e+000"},
    {-NOT_A_NUMBER, "1.#QNAN0e+000"},
};

std::string digits_then_zeros(const char* digits, std::size_t zeros) {
    return std::string(digits) + std::string(zeros, '0') + ".000000";
}

const std::string FIXED_LARGEST = digits_then_zeros("17976931348623157", 292);
const std::string FIXED_1E300 = digits_then_zeros("10000000000000001", 284);

const text_case FIXED_CASES[] = {
    {60.0, "60.000000"},
    {59.6, "59.600000"},
    {-0.5, "-0.500000"},
    {0.0, "0.000000"},
    {-0.0, "-0.000000"},
    {1.0, "1.000000"},
    {0.25, "0.250000"},
    // 5e-7 is stored just below one half of the last place; the next double up is above.
    {5e-7, "0.000000"},
    {5.000000000000001e-07, "0.000001"},
    {-5.000000000000001e-07, "-0.000001"},
    {-2.5e-7, "-0.000000"},  // small negatives keep the sign
    {-1e-9, "-0.000000"},
    {SMALLEST_SUBNORMAL, "0.000000"},
    {1e-5, "0.000010"},
    {0.0000015, "0.000002"},  // 1.5000000000000000e-06, a tie at the 17-digit form
    {0.99999995, "1.000000"},
    {9.9999995, "9.999999"},
    {999999.9999995, "1000000.000000"},  // 9.9999999999950000e5 after the first rounding
    {99999.9999995, "99999.999999"},     // 9.9999999999499996e4
    // Exact value 59.6000174999999998704...: the first rounding makes it ...175.
    {59.6000175, "59.600018"},
    {-59.6000175, "-59.600018"},
    // 18 exact digits ending in 5: the 17th digit goes up (to_chars: ...242).
    {1125899906842624.25, "1125899906842624.300000"},
    {-1125899906842624.25, "-1125899906842624.300000"},
    {1125899906842624.75, "1125899906842624.800000"},
    {12345678901.25, "12345678901.250000"},
    {1e300, FIXED_1E300.c_str()},
    {LARGEST, FIXED_LARGEST.c_str()},
    {INF, "1.#INF00"},
    {-INF, "-1.#INF00"},
    {NOT_A_NUMBER, "1.#QNAN0"},
};

TEST(NumberTextExponent, MatchesHandCheckedCases) {
    for (const auto& c : EXPONENT_CASES) {
        EXPECT_EQ(exponent_text(c.value), c.expected) << std::hexfloat << c.value;
        if (!std::isnan(c.value)) {
            EXPECT_EQ(reference(c.value).exponent, c.expected) << "reference, " << std::hexfloat << c.value;
        }
    }
}

TEST(NumberTextFixed, MatchesHandCheckedCases) {
    for (const auto& c : FIXED_CASES) {
        EXPECT_EQ(fixed_text(c.value), c.expected) << std::hexfloat << c.value;
        if (!std::isnan(c.value)) {
            EXPECT_EQ(reference(c.value).fixed, c.expected) << "reference, " << std::hexfloat << c.value;
        }
    }
}

TEST(NumberText, LongestTextsFitTheirLimits) {
    EXPECT_EQ(exponent_text(-LARGEST).size(), EXPONENT_TEXT_MAX);
    EXPECT_EQ(exponent_text(-INF).size(), EXPONENT_TEXT_MAX);
    EXPECT_EQ(fixed_text(-LARGEST).size(), FIXED_TEXT_MAX);
}

// The snapshot writer places the text of unsigned values by this length.
TEST(NumberText, UnsignedExponentTextsHaveOneLength) {
    std::mt19937_64 rng(21);
    char text[EXPONENT_TEXT_MAX];
    for (int i = 0; i < 200000; ++i) {
        const std::uint64_t bits = rng();
        const double v = std::bit_cast<double>(i % 2 == 0 ? bits : bits >> (rng() % 64));
        const std::size_t length = static_cast<std::size_t>(format_exponent(v, text) - text);
        const bool sign = std::signbit(v) && !std::isnan(v);
        ASSERT_EQ(length, UNSIGNED_EXPONENT_TEXT + (sign ? 1 : 0)) << std::hexfloat << v;
    }
    for (double v : {0.0, -0.0, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::max()}) {
        const bool sign = std::signbit(v) && !std::isnan(v);
        EXPECT_EQ(static_cast<std::size_t>(format_exponent(v, text) - text), UNSIGNED_EXPONENT_TEXT + (sign ? 1 : 0))
            << v;
    }
}

TEST(NumberText, WritesNothingPastTheReturnedEnd) {
    for (const double v : {-LARGEST, 0.5, -0.0, SMALLEST_SUBNORMAL, -INF, NOT_A_NUMBER}) {
        char buffer[FIXED_TEXT_MAX + GUARD];
        std::memset(buffer, UNTOUCHED, sizeof buffer);
        char* end = format_exponent(v, buffer);
        EXPECT_TRUE(std::all_of(end, buffer + sizeof buffer, [](char c) { return c == UNTOUCHED; })) << v;
        std::memset(buffer, UNTOUCHED, sizeof buffer);
        end = format_fixed(v, buffer);
        EXPECT_TRUE(std::all_of(end, buffer + sizeof buffer, [](char c) { return c == UNTOUCHED; })) << v;
    }
}

// ---------------------------------------------------------------------------
// Differential test against the reference.

// GRAINVIEW_NUMBER_TEXT_SCALE multiplies the number of values (default 1).
double sample_scale() {
    const char* text = std::getenv("GRAINVIEW_NUMBER_TEXT_SCALE");
    const double scale = text ? std::atof(text) : 1.0;
    return scale > 0 ? scale : 1.0;
}

std::size_t scaled(std::size_t count) { return static_cast<std::size_t>(static_cast<double>(count) * sample_scale()); }

// Appends one or a few values per call.
using value_source = std::function<void(std::mt19937_64&, std::vector<double>&)>;

struct mismatch {
    double value;
    std::string got;
    std::string expected;
};

constexpr std::size_t MISMATCHES_SHOWN = 10;

// Checks `count` batches from the source, spread over threads (the formatters
// must also be safe to call from several threads at once).
void compare_with_reference(const value_source& source, std::size_t count, std::uint64_t seed) {
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
    std::vector<std::vector<mismatch>> found(threads);
    std::vector<std::size_t> checked(threads, 0);
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::mt19937_64 random(seed + t);
            std::vector<double> values;
            for (std::size_t n = t; n < count; n += threads) {
                values.clear();
                source(random, values);
                for (const double v : values) {
                    ++checked[t];
                    const reference_texts expected = reference(v);
                    const std::string exponent = exponent_text(v);
                    if (exponent != expected.exponent && found[t].size() < MISMATCHES_SHOWN) {
                        found[t].push_back({v, exponent, expected.exponent});
                    }
                    const std::string fixed = fixed_text(v);
                    if (fixed != expected.fixed && found[t].size() < MISMATCHES_SHOWN) {
                        found[t].push_back({v, fixed, expected.fixed});
                    }
                }
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    std::size_t total = 0;
    for (unsigned t = 0; t < threads; ++t) {
        total += checked[t];
        for (const auto& m : found[t]) {
            ADD_FAILURE() << std::hexfloat << m.value << ": got " << m.got << ", expected " << m.expected;
        }
    }
    EXPECT_GE(total, count);
}

double from_bits(std::uint64_t bits) {
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// A value and its neighbours one and two steps away on either side.
void push_with_neighbours(double v, std::vector<double>& values) {
    double below = v;
    double above = v;
    values.push_back(v);
    for (int step = 0; step < 2; ++step) {
        below = std::nextafter(below, -INF);
        above = std::nextafter(above, INF);
        values.push_back(below);
        values.push_back(above);
    }
}

TEST(NumberTextDifferential, RandomBitPatterns) {
    compare_with_reference(
        [](std::mt19937_64& random, std::vector<double>& values) {
            double v = from_bits(random());
            while (std::isnan(v)) {
                v = from_bits(random());
            }
            values.push_back(v);
        },
        scaled(400'000), 1);
}

TEST(NumberTextDifferential, ValuesUpToTwo) {
    compare_with_reference(
        [](std::mt19937_64& random, std::vector<double>& values) {
            std::uniform_real_distribution<double> unit(0.0, 1.0);
            const double u = unit(random);
            values.push_back(2.0 - 2.0 * u);     // (0, 2]
            values.push_back(unit(random) * u);  // products, like squares
            // Full random mantissa with a binary exponent in [-40, 0].
            const std::uint64_t mantissa = random() >> 12;
            const int exponent = static_cast<int>(random() % 41) - 40;
            const double fraction = std::ldexp(static_cast<double>(mantissa), -52);
            values.push_back(std::ldexp(1.0 + fraction, exponent));
        },
        scaled(700'000), 2);
}

// m * 2^-k with m odd and m * 5^k of exactly 18 digits: a tie at digit 18.
TEST(NumberTextDifferential, TiesAtTheEighteenthDigit) {
    compare_with_reference(
        [](std::mt19937_64& random, std::vector<double>& values) {
            constexpr double TWO_53 = 9007199254740992.0;
            const int k = 2 + static_cast<int>(random() % 24);  // 2 .. 25
            const double five_k = std::pow(5.0, k);
            const double low = std::ceil(1e17 / five_k);
            const double high = std::min(1e18 / five_k, TWO_53);
            std::uniform_real_distribution<double> pick(low, high);
            double m = std::floor(pick(random));
            if (std::fmod(m, 2.0) == 0.0) {
                m += 1.0;
            }
            if (m >= high) {
                m -= 2.0;
            }
            const double v = std::ldexp(m, -k);
            values.push_back(v);
            values.push_back(-v);
        },
        scaled(200'000), 3);
}

// Values next to a halfway point of the printed digits, in both forms.
TEST(NumberTextDifferential, ValuesNearHalfwayPoints) {
    compare_with_reference(
        [](std::mt19937_64& random, std::vector<double>& values) {
            char text[64];
            const auto seven = 1'000'000 + random() % 9'000'000;
            const int exponent = static_cast<int>(random() % 617) - 308;
            std::snprintf(text, sizeof text, "%llu5e%d", static_cast<unsigned long long>(seven), exponent - 7);
            push_with_neighbours(std::strtod(text, nullptr), values);
            const auto integer = random() % 10'000'000'000ull >> (random() % 34);
            const auto millionths = random() % 1'000'000;
            std::snprintf(text, sizeof text, "%llu.%06llu5", static_cast<unsigned long long>(integer),
                          static_cast<unsigned long long>(millionths));
            push_with_neighbours(std::strtod(text, nullptr), values);
        },
        scaled(60'000), 4);
}

// The range the exponent form takes a fast path for, 2^-4 up to 2^4, a
// binade beyond it on either side, its edges, and the values whose seventh
// digit carries into a new decimal exponent there.
TEST(NumberTextDifferential, CommonRangeAndItsEdges) {
    std::vector<double> edges;
    for (const double v : {0.0625, 16.0, 0.1, 1.0, 10.0, 0.09999999500000000, 0.99999995, 9.9999995,
                           0.099999994999999995, 0.99999994999999995, 9.9999994999999995}) {
        push_with_neighbours(v, edges);
    }
    compare_with_reference(
        [&edges](std::mt19937_64& random, std::vector<double>& values) {
            const std::uint64_t mantissa = random() >> 12;
            const int exponent = static_cast<int>(random() % 10) - 5;  // binades from 2^-5 to 2^4
            values.push_back(std::ldexp(1.0 + std::ldexp(static_cast<double>(mantissa), -52), exponent));
            values.push_back(edges[random() % edges.size()]);
        },
        scaled(500'000), 6);
}

TEST(NumberTextDifferential, PowersOfTenAndTheirNeighbours) {
    std::vector<double> all;
    for (int e = -323; e <= 308; ++e) {
        char text[16];
        std::snprintf(text, sizeof text, "1e%d", e);
        push_with_neighbours(std::strtod(text, nullptr), all);
    }
    compare_with_reference([&all](std::mt19937_64&, std::vector<double>& values) { values = all; }, 1, 5);
}

}  // namespace
