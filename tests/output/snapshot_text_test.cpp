// A block put together from its parts is the block the snapshot writer
// formats; a block cut short or torn at a file's end is found where it
// begins.
#include "output/snapshot.h"
#include "output/snapshot_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string block_from_parts(double time, const std::vector<double>& sums, std::size_t cut) {
    std::string text(SNAPSHOT_TIME_LINE_MAX + sums.size() * SNAPSHOT_VALUE_MAX + SNAPSHOT_LINE_END_SIZE, '\0');
    char* out = snapshot_time_line(time, text.data());
    // Values formatted in two parts, as by two ranks.
    out = snapshot_values(sums.data(), cut, out);
    out = snapshot_values(sums.data() + cut, sums.size() - cut, out);
    out = snapshot_line_end(out);
    text.resize(static_cast<std::size_t>(out - text.data()));
    return text;
}

TEST(SnapshotText, PartsMakeTheWritersBlock) {
    std::mt19937_64 random(3);
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::vector<double>> cases = {
        {1.0},
        {0.0, -0.0, 1e-300, 5e-324, 1.7976931348623157e308, inf, -inf, std::nan("")},
        std::vector<double>(1000, 0.123456789),
    };
    for (const std::vector<double>& sums : cases)
        for (const double time : {0.0, 60.0, -2.5, 1e300}) {
            snapshot_writer writer(sums.size());
            const char* text;
            const std::size_t size = writer.format_block(time, sums.data(), &text);
            const std::string reference(text, size);
            for (const std::size_t cut : {std::size_t{0}, sums.size() / 3, sums.size()})
                EXPECT_EQ(block_from_parts(time, sums, cut), reference);
        }
    std::vector<double> random_sums(5000);
    for (double& v : random_sums) v = std::ldexp(static_cast<double>(random() >> 11), -53) * (random() % 3 ? 1 : -3);
    snapshot_writer writer(random_sums.size());
    const char* text;
    const std::size_t size = writer.format_block(12.5, random_sums.data(), &text);
    EXPECT_EQ(block_from_parts(12.5, random_sums, 1234), std::string(text, size));
}

// A scratch file holding `text`, open for reading.
int file_with(const std::string& text) {
    char name[] = "/tmp/gv_snapshot_text_XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) return fd;
    ::unlink(name);
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return -1;
    return fd;
}

TEST(SnapshotText, FindsTheStartOfABlockCutShortOrTornAtTheEnd) {
    const std::vector<double> sums = {0.5, 1.0, 0.25};
    const std::string block = block_from_parts(60.0, sums, 1);
    // Parts written at their offsets by several writers, one of which
    // stopped: a hole of NUL bytes, and no line end (written last).
    std::string torn = block.substr(0, block.size() - 2);
    const std::size_t values_at = block.find('\n') + 1;
    std::fill(torn.begin() + static_cast<long>(values_at) + 3, torn.begin() + static_cast<long>(values_at) + 20, '\0');
    std::string holed_whole = torn + "\r\n";
    std::string torn_time = torn;
    torn_time[0] = '\0';
    struct row {
        std::string text;
        off_t expected;
    };
    const std::vector<row> rows = {
        {block, -1},                                              // whole
        {block + block, -1},                                      // whole, twice
        {block.substr(0, 5), 0},                                  // cut short, alone
        {block + block.substr(0, block.size() - 1), static_cast<off_t>(block.size())},  // cut before its last byte
        {block + block.substr(0, 20), static_cast<off_t>(block.size())},
        {block + torn, static_cast<off_t>(block.size())},        // torn
        {torn, 0},
        {block + holed_whole, -1},                                // a line end: not from a writer that stopped
        {block + torn_time, -1},                                  // the time line is always whole
        {block + torn.substr(0, values_at), static_cast<off_t>(block.size())},  // the time line alone: cut short
        {block + "hello", -1},                                    // not a block behind it
        {"hello", -1},
    };
    for (const row& r : rows) {
        const int fd = file_with(r.text);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(cut_short_block_at_end(fd, static_cast<off_t>(r.text.size()), sums.size()), r.expected)
            << r.text.size() << " bytes";
        ::close(fd);
    }
}

}  // namespace
