// Comparing large texts (snapshot files) without printing them whole.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace test_support {

// Success when the texts are equal; otherwise their sizes, the first byte
// where they differ and some twenty bytes of each from there.
inline ::testing::AssertionResult same_text(const std::string& got, const std::string& expected) {
    if (got == expected) return ::testing::AssertionSuccess();
    std::size_t first = 0;
    while (first < got.size() && first < expected.size() && got[first] == expected[first]) ++first;
    return ::testing::AssertionFailure() << got.size() << " bytes against " << expected.size()
                                         << " expected, first difference at byte " << first << ": "
                                         << got.substr(first, 20) << " against " << expected.substr(first, 20);
}

}  // namespace test_support
