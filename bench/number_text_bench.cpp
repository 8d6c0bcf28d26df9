// Formatting one snapshot's worth of sums: ours against the C library's "%e".
// Target: the exponent form at least 3 times faster than snprintf.

#include "output/number_text.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

namespace {

constexpr std::size_t BLOCK_VALUES = 64 * 64 * 64;
constexpr std::size_t SNPRINTF_FIELD = 16;  // 13 characters and the terminator, rounded up

// Sums of squares as a grain-growth frame gives them: most points inside a
// grain (exactly 1), a few empty (0), the rest on boundaries, where two or
// three order parameters share the point.
std::vector<double> realistic_sums() {
    std::mt19937_64 random(2024);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> sums(BLOCK_VALUES);
    for (double& s : sums) {
        const double kind = unit(random);
        if (kind < 0.05) {
            s = 0.0;
        } else if (kind < 0.35) {
            s = 1.0;
        } else {
            const double a = unit(random);
            const double b = (1.0 - a) * unit(random);
            const double c = kind < 0.7 ? 0.0 : (1.0 - a - b) * unit(random);
            s = a * a + b * b + c * c;
        }
    }
    return sums;
}

const std::vector<double>& block() {
    static const std::vector<double> sums = realistic_sums();
    return sums;
}

std::vector<char>& text_buffer() {
    static std::vector<char> text(BLOCK_VALUES * SNPRINTF_FIELD);
    return text;
}

void BM_format_exponent_block(benchmark::State& state) {
    const auto& sums = block();
    char* const text = text_buffer().data();
    for (auto _ : state) {
        char* out = text;
        for (const double s : sums) {
            out = format_exponent(s, out);
        }
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * sums.size()));
}
BENCHMARK(BM_format_exponent_block)->Unit(benchmark::kMillisecond);

void BM_snprintf_exponent_block(benchmark::State& state) {
    const auto& sums = block();
    char* const text = text_buffer().data();
    for (auto _ : state) {
        char* out = text;
        for (const double s : sums) {
            out += std::snprintf(out, SNPRINTF_FIELD, "%e", s);
        }
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * sums.size()));
}
BENCHMARK(BM_snprintf_exponent_block)->Unit(benchmark::kMillisecond);

// The time line's form, for reference; it is written once per checkpoint.
// Times up to 300 take at most 10 characters, so the same buffer fits.
void BM_format_fixed_block(benchmark::State& state) {
    const auto& sums = block();
    char* const text = text_buffer().data();
    for (auto _ : state) {
        char* out = text;
        for (const double s : sums) {
            out = format_fixed(s * 300.0, out);
        }
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * sums.size()));
}
BENCHMARK(BM_format_fixed_block)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
