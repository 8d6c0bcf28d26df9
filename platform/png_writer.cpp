#include "platform/png_writer.h"

#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int BYTES_PER_RGB = 3;
constexpr std::size_t LIBRARY_MESSAGE_CAPACITY = 200;

struct library_failure {
    std::jmp_buf jump;
    char message[LIBRARY_MESSAGE_CAPACITY];
};

[[noreturn]] void on_library_error(png_structp png, png_const_charp message) {
    auto* failure = static_cast<library_failure*>(png_get_error_ptr(png));
    std::snprintf(failure->message, sizeof failure->message, "%s", message ? message : "unknown error");
    std::longjmp(failure->jump, 1);
}

void on_library_warning(png_structp, png_const_charp) {}

std::string system_reason(const char* what, const std::string& path, int error_number) {
    return std::string(what) + " " + path + ": " + std::strerror(error_number);
}

// Encodes the block into an open file; false with the library's reason.
bool encode(std::FILE* file, const pf_pixels& pixels, int width, int height, std::vector<png_byte>& row,
            std::string& error) {
    library_failure failure{};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, on_library_error, on_library_warning);
    if (png == nullptr) {
        error = "cannot start the PNG encoder";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr || setjmp(failure.jump) != 0) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        error = std::string("PNG encoding failed: ") + (failure.message[0] ? failure.message : "out of memory");
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
        const std::uint32_t* source = pixels.data + static_cast<std::size_t>(y) * pixels.stride;
        for (int x = 0; x < width; ++x) {
            const std::uint32_t pixel = source[x];  // 0x00BBGGRR
            row[BYTES_PER_RGB * x] = static_cast<png_byte>(pixel & 0xFF);
            row[BYTES_PER_RGB * x + 1] = static_cast<png_byte>(pixel >> 8 & 0xFF);
            row[BYTES_PER_RGB * x + 2] = static_cast<png_byte>(pixel >> 16 & 0xFF);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

bool pf_write_png(const pf_pixels& pixels, int width, int height, const std::string& path, std::string& error) {
    if (pixels.data == nullptr || width < 1 || height < 1 || width > pixels.width || height > pixels.height) {
        error = "cannot write " + path + ": no pixels of that size to save";
        return false;
    }
    const std::string temporary = path + ".tmp" + std::to_string(getpid());
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (file == nullptr) {
        error = system_reason("cannot create", temporary, errno);
        return false;
    }
    std::vector<png_byte> row(static_cast<std::size_t>(width) * BYTES_PER_RGB);
    bool written = encode(file, pixels, width, height, row, error);
    if (written && std::ferror(file)) {
        error = system_reason("cannot write", temporary, errno);
        written = false;
    }
    if (std::fclose(file) != 0 && written) {
        error = system_reason("cannot write", temporary, errno);
        written = false;
    }
    if (written && std::rename(temporary.c_str(), path.c_str()) != 0) {
        error = system_reason("cannot rename to", path, errno);
        written = false;
    }
    if (!written) std::remove(temporary.c_str());
    return written;
}

bool pf_write_surface_png(const pf_surface* surface, int width, int height, const std::string& path,
                          std::string& error) {
    return pf_write_png(pf_surface_pixels(surface), width, height, path, error);
}
