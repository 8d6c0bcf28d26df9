// Byte scanning: line feeds and the byte that ends the data, 64 bytes a step.
#include "reading/reader_internal.h"

#include <cstring>
#include <emmintrin.h>

namespace reading_detail {

namespace {

// Line-feed counting 64 bytes a step: byte lanes count up to LANE_LIMIT
// line feeds each, then are summed.
constexpr std::size_t LANE_LIMIT = 255;
constexpr std::size_t SCAN_STEP = 64;
constexpr std::size_t SCAN_ROUNDS = LANE_LIMIT / (SCAN_STEP / 16);  // steps before the lanes could overflow

inline std::uint64_t lane_total(__m128i lanes) {
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
           static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
}

// Counts the line feeds in [p, p + n); with FIND_END, only those before the
// first DATA_END_BYTE, which it returns (null if there is none).
template <bool FIND_END>
const char* scan_bytes(const char* p, std::size_t n, std::uint64_t& line_feeds) {
    const __m128i line_feed = _mm_set1_epi8('\n');
    const __m128i end_byte = _mm_set1_epi8(static_cast<char>(DATA_END_BYTE));
    const char* const start = p;
    line_feeds = 0;
    while (n >= SCAN_STEP) {
        __m128i lanes = _mm_setzero_si128();
        __m128i ends = _mm_setzero_si128();
        const char* const block = p;
        for (std::size_t round = 0; round < SCAN_ROUNDS && n >= SCAN_STEP; ++round, p += SCAN_STEP, n -= SCAN_STEP) {
            for (int part = 0; part < 4; ++part) {
                const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * part));
                lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(bytes, line_feed));  // a match is -1
                if constexpr (FIND_END) ends = _mm_or_si128(ends, _mm_cmpeq_epi8(bytes, end_byte));
            }
        }
        if (FIND_END && _mm_movemask_epi8(ends) != 0) {
            // The end byte is in this block: count up to it alone.
            const auto* stop =
                static_cast<const char*>(std::memchr(block, DATA_END_BYTE, static_cast<std::size_t>(p - block)));
            line_feeds = count_line_feeds(start, static_cast<std::size_t>(stop - start));
            return stop;
        }
        line_feeds += lane_total(lanes);
    }
    for (; n > 0; ++p, --n) {
        if (FIND_END && static_cast<unsigned char>(*p) == DATA_END_BYTE) return p;
        line_feeds += *p == '\n';
    }
    return nullptr;
}

}  // namespace

// Line feeds in [p, p + n).
std::uint64_t count_line_feeds(const char* p, std::size_t n) {
    std::uint64_t line_feeds;
    scan_bytes<false>(p, n, line_feeds);
    return line_feeds;
}

// Bytes just read: the first DATA_END_BYTE among them (null if none), and
// the line feeds before it, in one pass while the bytes are in cache.
const char* scan_read_bytes(const char* p, std::size_t n, std::uint64_t& line_feeds) {
    return scan_bytes<true>(p, n, line_feeds);
}

}  // namespace reading_detail
