/*
 * Compares the exact wording of user-facing messages: text with its control characters written as
 * escapes, paths in quotes, and memory errors.
 */
#include "core/messages.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Messages, PrintableTextWritesOutEveryControlCharacter) {
    using namespace std::string_literals;
    // The s suffix keeps the bytes behind a zero, and splitting "\x9b" from "31m" stops the hex
    // escape from swallowing the digits. A backslash passes unchanged, which is why a second pass
    // alters nothing.
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"frames.txt", "frames.txt"},
        {"a b/c'd\\e", "a b/c'd\\e"},
        {"a\nb", "a\\nb"},
        {"\r\t", "\\r\\t"},
        {"\x1b[2J", "\\x1b[2J"},
        {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
        {"a\0b"s, "a\\x00b"},
        // UTF-8 is kept, its C1 controls (U+0080 to U+009F) are not.
        {"gr\xc3\xa4in \xe2\x86\x92", "gr\xc3\xa4in \xe2\x86\x92"},
        {"\xc2\x9b" "31m", "\\xc2\\x9b31m"},
        {"\xc2\x85\xc2\xa0", "\\xc2\\x85\xc2\xa0"},
        {"\xc2", "\xc2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(printable_text(c.text), c.shown);
        EXPECT_EQ(quoted_path(c.text), "'" + c.shown + "'");
        // Written out once, nothing changes a second time.
        EXPECT_EQ(printable_text(c.shown), c.shown);
    }
    EXPECT_EQ(cannot("open", "a\nb", "No such file or directory"), "cannot open 'a\\nb': No such file or directory");
}

TEST(Messages, OutOfMemoryNamesTheGridAndItsNeed) {
    EXPECT_EQ(out_of_memory(), "out of memory");
    // Sizes are in decimal units and rounded up: 7,077,888 bytes become 8 MB, and 648 bytes still
    // 1 MB.
    EXPECT_EQ(out_of_memory("1200^3", 46'656'000'000), "out of memory (grid 1200^3 needs about 47 GB)");
    EXPECT_EQ(out_of_memory("64^3", 7'077'888), "out of memory (grid 64^3 needs about 8 MB)");
    EXPECT_EQ(out_of_memory("2x3x4", 648), "out of memory (grid 2x3x4 needs about 1 MB)");
}

}  // namespace
