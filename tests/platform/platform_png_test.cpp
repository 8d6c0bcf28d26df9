/*
 * Checks the PNG encoder by a round trip: a patterned memory surface is encoded into a string,
 * which libpng decodes again for comparison pixel by pixel. Other tests reuse the output string
 * and ask for sizes the surface cannot supply.
 */
#include "platform/png_encoder.h"
#include "platform/pf_test_hooks.h"
#include "platform/platform_png_reader.h"

#include <gtest/gtest.h>

namespace {

class PngEncoderTest : public ::testing::Test {
protected:
    void SetUp() override { pf_reset(); }
    void TearDown() override { pf_reset(); }
    // A memory surface whose every pixel has its own colour.
    static pf_surface* patterned(int width, int height) {
        pf_surface* surface = pf_create_memory_surface();
        // The bitmap gives the surface its pixels, so it is selected before they are asked for.
        pf_select_bitmap(surface, pf_create_bitmap(width, height));
        const pf_pixels pixels = pf_surface_pixels(surface);
        // Red depends on x alone and green on y alone, so swapped or shifted pixels show up. Up to
        // 7 by 5 the values fit a byte (x = 6 gives 223, y = 4 gives 214); x = 7 would give 260.
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                pixels.data[y * pixels.stride + x] = pf_pack_color(x * 37 + 1, y * 53 + 2, (x ^ y) * 29 + 3);
        return surface;
    }
};

// The block is smaller than the surface, so rows must be cut at 6 pixels while the source advances
// by its stride.
TEST_F(PngEncoderTest, EncodesTheBlockAsEightBitRgbThatDecodesToTheSamePixels) {
    pf_surface* surface = patterned(7, 5);
    std::string png, reason;
    ASSERT_TRUE(pf_encode_surface_png(surface, 6, 4, png, reason)) << reason;
    EXPECT_TRUE(png_is_8bit_rgb(png));
    const decoded_png decoded = read_png_bytes(png);
    ASSERT_TRUE(decoded.ok);
    ASSERT_EQ(decoded.width, 6);
    ASSERT_EQ(decoded.height, 4);
    const pf_pixels source = pf_surface_pixels(surface);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x)
            EXPECT_EQ(decoded.pixels[y * 6 + x], source.data[y * source.stride + x]) << x << "," << y;
}

// The second picture is the smaller one: bytes left in front of it would decode as 3 by 3.
TEST_F(PngEncoderTest, ASecondPictureReplacesTheBytesOfTheFirst) {
    std::string png, reason;
    ASSERT_TRUE(pf_encode_surface_png(patterned(3, 3), 3, 3, png, reason)) << reason;
    ASSERT_TRUE(pf_encode_surface_png(patterned(2, 1), 2, 1, png, reason)) << reason;
    const decoded_png decoded = read_png_bytes(png);
    ASSERT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.width, 2);
    EXPECT_EQ(decoded.height, 1);
}

TEST_F(PngEncoderTest, SizesBeyondThePixelsAreRefusedWithAOneLineReason) {
    pf_surface* surface = patterned(4, 4);
    const struct {
        int width, height;
    } sizes[] = {{5, 4}, {4, 5}, {0, 4}, {4, 0}};
    for (const auto& size : sizes) {
        // Starts non-empty to show that a refusal also clears the output.
        std::string png = "old", reason;
        EXPECT_FALSE(pf_encode_surface_png(surface, size.width, size.height, png, reason));
        EXPECT_EQ(reason, "no pixels of that size to save");
        EXPECT_EQ(png, "");
    }
}

}  // namespace
