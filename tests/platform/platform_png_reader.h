// Decodes a PNG file to 0x00BBGGRR pixels with libpng, for checking what
// the encoder produced.
#pragma once

#include <png.h>

#include <cstdint>
#include <string>
#include <vector>

struct decoded_png {
    bool ok = false;
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;  // rows top to bottom
};

// Decodes an image the reader has begun.
inline decoded_png finish_reading(png_image& image) {
    decoded_png out;
    image.format = PNG_FORMAT_RGB;
    std::vector<png_byte> bytes(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, bytes.data(), 0, nullptr)) return out;
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    for (std::size_t i = 0; i + 2 < bytes.size(); i += 3)
        out.pixels.push_back(bytes[i] | bytes[i + 1] << 8 | static_cast<std::uint32_t>(bytes[i + 2]) << 16);
    out.ok = true;
    return out;
}

inline decoded_png read_png(const std::string& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
    return finish_reading(image);
}

// The same for a PNG in memory.
inline decoded_png read_png_bytes(const std::string& png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
    return finish_reading(image);
}

// The header fields the encoder must produce: 8-bit RGB.
inline bool png_is_8bit_rgb(const std::string& png) {
    constexpr std::size_t BIT_DEPTH = 24, COLOR_TYPE = 25, RGB = 2;
    return png.size() > COLOR_TYPE && png[BIT_DEPTH] == 8 && png[COLOR_TYPE] == RGB;
}
