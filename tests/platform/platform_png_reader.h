// Decodes a PNG file to 0x00BBGGRR pixels with libpng, for checking what
// the writer produced.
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

inline decoded_png read_png(const std::string& path) {
    decoded_png out;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return out;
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

// The header fields the writer must produce: 8-bit RGB.
inline bool png_is_8bit_rgb(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    unsigned char header[26] = {};
    const bool complete = std::fread(header, 1, sizeof header, file) == sizeof header;
    std::fclose(file);
    constexpr int BIT_DEPTH = 24, COLOR_TYPE = 25, RGB = 2;
    return complete && header[BIT_DEPTH] == 8 && header[COLOR_TYPE] == RGB;
}
