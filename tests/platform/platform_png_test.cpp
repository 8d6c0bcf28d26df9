/*
 * Writes surfaces to PNG files and reads them back with libpng to compare size, format and pixels,
 * then checks that a failed write gives a reason and leaves the directory as it was. Each test
 * starts from reset platform state and an empty scratch directory, so listing that directory also
 * reveals stray temporary files.
 */
#include "platform/png_writer.h"
#include "platform/pf_test_hooks.h"
#include "platform/platform_png_reader.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

class PngWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        pf_reset();
        directory = fs::temp_directory_path() / ("gv_png_test_" + std::to_string(getpid()));
        fs::remove_all(directory);
        fs::create_directories(directory);
    }
    void TearDown() override {
        fs::remove_all(directory);
        pf_reset();
    }
    // A memory surface whose every pixel has its own colour.
    static pf_surface* patterned(int width, int height) {
        pf_surface* surface = pf_create_memory_surface();
        pf_select_bitmap(surface, pf_create_bitmap(width, height));
        const pf_pixels pixels = pf_surface_pixels(surface);
        // With at most 7 columns and 5 rows no component passes 255, so red alone tells the column
        // and green the row. Pixel (2, 1) gets red 75, green 55 and blue 3 * 29 + 3 = 90.
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                pixels.data[y * pixels.stride + x] = pf_pack_color(x * 37 + 1, y * 53 + 2, (x ^ y) * 29 + 3);
        return surface;
    }
    // Directory order is unspecified, so comparing the result with a list is reliable only while
    // one entry is expected.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename());
        return names;
    }
    fs::path directory;
};

TEST_F(PngWriterTest, WritesTheBlockAsEightBitRgbThatDecodesToTheSamePixels) {
    pf_surface* surface = patterned(7, 5);
    const std::string path = directory / "picture.png";
    std::string error;
    // The block is smaller than the 7 by 5 surface, so the source stride differs from the written
    // width and a writer that mixed them up would shift the rows after the top one.
    ASSERT_TRUE(pf_write_surface_png(surface, 6, 4, path, error)) << error;
    EXPECT_TRUE(png_is_8bit_rgb(path));
    const decoded_png decoded = read_png(path);
    ASSERT_TRUE(decoded.ok);
    ASSERT_EQ(decoded.width, 6);
    ASSERT_EQ(decoded.height, 4);
    const pf_pixels source = pf_surface_pixels(surface);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x)
            EXPECT_EQ(decoded.pixels[y * 6 + x], source.data[y * source.stride + x]) << x << "," << y;
    EXPECT_EQ(entries(), std::vector<std::string>{"picture.png"}) << "no temporary file is left";
}

TEST_F(PngWriterTest, ReplacesAnExistingFile) {
    const std::string path = directory / "picture.png";
    std::string error;
    ASSERT_TRUE(pf_write_surface_png(patterned(3, 3), 3, 3, path, error)) << error;
    ASSERT_TRUE(pf_write_surface_png(patterned(2, 1), 2, 1, path, error)) << error;
    const decoded_png decoded = read_png(path);
    ASSERT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.width, 2);
    EXPECT_EQ(decoded.height, 1);
}

TEST_F(PngWriterTest, FailuresReturnFalseWithAOneLineReason) {
    pf_surface* surface = patterned(4, 4);
    fs::create_directories(directory / "taken.png");
    struct row {
        std::string path;
        int width, height;
        std::string reason_part;
    };
    // One row each for a missing parent directory, a directory in the file's place, a width of 5
    // on a surface 4 wide, and a width of 0. The system reasons come from strerror, so the test
    // follows the platform's wording.
    const row rows[] = {
        {directory / "missing" / "picture.png", 4, 4, std::strerror(ENOENT)},
        {directory / "taken.png", 4, 4, std::strerror(EISDIR)},
        {directory / "large.png", 5, 4, "no pixels of that size"},
        {directory / "empty.png", 0, 4, "no pixels of that size"},
    };
    for (const row& r : rows) {
        std::string error;
        EXPECT_FALSE(pf_write_surface_png(surface, r.width, r.height, r.path, error)) << r.path;
        EXPECT_NE(error.find(r.reason_part), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
    EXPECT_EQ(entries(), std::vector<std::string>{"taken.png"}) << "failed writes leave nothing behind";
}

}  // namespace
