// The PNG module: pixels encoded with libpng into memory
// (platform/png_encoder.h). Loaded only by a run that saves pictures.
#include "platform/png_module.h"

#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <new>
#include <vector>

namespace {

constexpr int BYTES_PER_RGB = 3;
constexpr std::size_t LIBRARY_MESSAGE_CAPACITY = 200;

// Shared with the callbacks: libpng hands it back both as the error pointer and as the output
// pointer. The png string is borrowed from the caller.
struct library_failure {
    std::jmp_buf jump;
    char message[LIBRARY_MESSAGE_CAPACITY];
    std::string* png;
    bool out_of_memory;
};

// libpng requires that an error handler not return, so this keeps the message, cut to 199
// characters, and jumps back to the setjmp() in encode().
[[noreturn]] void on_library_error(png_structp png, png_const_charp message) {
    auto* failure = static_cast<library_failure*>(png_get_error_ptr(png));
    std::snprintf(failure->message, sizeof failure->message, "%s", message ? message : "unknown error");
    std::longjmp(failure->jump, 1);
}

void on_library_warning(png_structp, png_const_charp) {}

// The library's output, kept in memory; no exception may cross the
// library, so a failed allocation becomes its error.
void write_data(png_structp png, png_bytep data, png_size_t size) {
    auto* failure = static_cast<library_failure*>(png_get_io_ptr(png));
    try {
        failure->png->append(reinterpret_cast<const char*>(data), size);
    } catch (const std::bad_alloc&) {
        // Noted here and raised after the handler: png_error() jumps away, and leaving a catch
        // block that way would skip the exception's cleanup.
        failure->out_of_memory = true;
    }
    if (failure->out_of_memory) png_error(png, "out of memory");
}

void flush_data(png_structp) {}

// Encodes the block into `out`; false with the reason.
bool encode(std::string& out, const pf_pixels& pixels, int width, int height, std::vector<png_byte>& row,
            std::string& error) {
    library_failure failure{};
    failure.png = &out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, on_library_error, on_library_warning);
    if (png == nullptr) {
        error = "cannot start the PNG encoder";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    // Reached directly when info is null, and again by a jump from any later library error. In the
    // first case no message was stored, hence the "out of memory" fallback below.
    if (info == nullptr || setjmp(failure.jump) != 0) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        error = std::string("PNG encoding failed: ") + (failure.message[0] ? failure.message : "out of memory");
        return false;
    }
    png_set_write_fn(png, &failure, write_data, flush_data);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
        // The stride counts pixels, not bytes, and may exceed the width; the cast keeps the
        // product from overflowing an int.
        const std::uint32_t* source = pixels.data + static_cast<std::size_t>(y) * pixels.stride;
        for (int x = 0; x < width; ++x) {
            const std::uint32_t pixel = source[x];  // 0x00BBGGRR
            // Red is the lowest byte: 0x00112233 is written as 0x33, 0x22, 0x11.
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

bool encode_picture(std::string& out, const pf_pixels& pixels, int width, int height, std::string& error) {
    // The row buffer lives in this frame, outside encode(), because a longjmp() must not skip the
    // destructor of an object created after the setjmp(). A width of 5 needs 15 bytes.
    std::vector<png_byte> row(static_cast<std::size_t>(width) * BYTES_PER_RGB);
    return encode(out, pixels, width, height, row, error);
}

// Static, so the pointer gv_png_module() returns holds as long as the module stays loaded.
const pf_png_module table = {encode_picture};

}  // namespace

extern "C" __attribute__((visibility("default"))) const pf_png_module* gv_png_module() { return &table; }
