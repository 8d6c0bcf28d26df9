// Tokens of any length: the value of a real of thousands of digits is the
// one its whole text converts to, and reading a token of tens of megabytes
// takes no memory beyond the reader's own buffer.
#include "core/frame_store.h"
#include "reading/frame_reader.h"
#include "support/frame_text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// Heap bytes in use and their peak, counted by the replaced operator new.
std::atomic<std::size_t> heap_in_use{0};
std::atomic<std::size_t> heap_peak{0};

}  // namespace

void* operator new(std::size_t n) {
    void* p = std::malloc(n + 16);
    if (!p) throw std::bad_alloc();
    std::memcpy(p, &n, sizeof n);
    const std::size_t now = heap_in_use += n;
    for (std::size_t peak = heap_peak; now > peak && !heap_peak.compare_exchange_weak(peak, now);) {}
    return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    char* block = static_cast<char*>(p) - 16;
    std::size_t n;
    std::memcpy(&n, block, sizeof n);
    heap_in_use -= n;
    std::free(block);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

using namespace test_support;

namespace {

constexpr grid_size SMALL_GRID{2, 2, 2};

frame_store& store() {
    static frame_store the_store(SMALL_GRID);
    return the_store;
}

// The frame "1 <token> 0 ... 0" on the small grid: point 0 holds the value.
std::string frame_with_value(const std::string& value) {
    std::string text = "1 1 7 " + value;
    for (std::size_t p = 1; p < SMALL_GRID.points(); ++p) text += " 0";
    return text + "\n";
}

double read_value(const std::string& value, bool fast) {
    frame_stream stream;
    attach_bytes(stream, frame_with_value(value), "long.txt", fast);
    EXPECT_EQ(read_frame(stream, store()), read_status::frame) << stream.error_message();
    return store().value(0, 1);
}

TEST(LongTokens, ValueIsTheOneOfTheWholeText) {
    std::setlocale(LC_NUMERIC, "C");
    const std::string zeros(3000, '0');
    const std::string cases[] = {
        // Exactly half way between 1 and the next double, then a far 1: up.
        "1.00000000000000011102230246251565404236316680908203125" + zeros + "1",
        // The same without the far 1: to even, down.
        "1.00000000000000011102230246251565404236316680908203125" + zeros,
        // Half way below the smallest normal double, digits far beyond 800.
        "2.2250738585072011360574097967091319759348195463516456480234261098883572" + zeros + "7e-308",
        "0." + zeros + "123456789" + zeros + "9e3010",
        std::string(2000, '9') + "e-2000",
        "-" + std::string(1200, '3') + "." + std::string(900, '7') + "e-1000",
        std::string(500, '1') + "e400",
        "0." + std::string(900, '0'),
        "-0." + zeros + "e99999999999999999999",
        "7e-99999999999999999999999",
        "1" + zeros + "e-99999",
    };
    for (const std::string& text : cases) {
        const double whole = std::strtod(text.c_str(), nullptr);
        for (bool fast : {true, false}) {
            const double got = read_value(text, fast);
            EXPECT_EQ(std::memcmp(&got, &whole, sizeof got), 0)
                << text.substr(0, 60) << "... (" << text.size() << " bytes): " << got << " against " << whole;
        }
    }
}

TEST(LongTokens, TokenOfTensOfMegabytesTakesNoMemoryOfItsLength) {
    constexpr std::size_t DIGITS = std::size_t{48} << 20;
    std::string value(DIGITS, '3');
    value[0] = '1';
    value += "e-" + std::to_string(DIGITS);  // about 0.13
    const std::string text = frame_with_value(value);
    value.clear();
    value.shrink_to_fit();
    frame_stream stream;
    attach_bytes(stream, text, "long.txt", false);
    const std::size_t before = heap_in_use;
    heap_peak = before;
    ASSERT_EQ(read_frame(stream, store()), read_status::frame) << stream.error_message();
    EXPECT_LT(heap_peak - before, std::size_t{1} << 20) << "heap grew while reading the token";
    EXPECT_EQ(store().value(0, 1), std::strtod(("0.1" + std::string(800, '3') + "1").c_str(), nullptr));
}

}  // namespace
