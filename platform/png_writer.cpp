#include "platform/png_writer.h"

#include <fcntl.h>
#include <png.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int BYTES_PER_RGB = 3;
constexpr std::size_t LIBRARY_MESSAGE_CAPACITY = 200;

struct library_failure {
    std::jmp_buf jump;
    char message[LIBRARY_MESSAGE_CAPACITY];
    std::FILE* file;
    int write_errno;  // why a write of the file failed
};

[[noreturn]] void on_library_error(png_structp png, png_const_charp message) {
    auto* failure = static_cast<library_failure*>(png_get_error_ptr(png));
    std::snprintf(failure->message, sizeof failure->message, "%s", message ? message : "unknown error");
    std::longjmp(failure->jump, 1);
}

void on_library_warning(png_structp, png_const_charp) {}

// "cannot write 'PATH': reason", worded as the program's other messages
// (this layer sits below the one that words them).
std::string cannot_write(const std::string& path, const std::string& reason) {
    return "cannot write '" + path + "': " + reason;
}

// While the temporary file exists the stop signals (SIGTERM, SIGINT,
// SIGHUP) wait, so that a stop never leaves it behind.
class stop_signals_waiting {
public:
    stop_signals_waiting() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &set, &previous_);
    }
    ~stop_signals_waiting() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    stop_signals_waiting(const stop_signals_waiting&) = delete;
    stop_signals_waiting& operator=(const stop_signals_waiting&) = delete;

private:
    sigset_t previous_;
};

// The permissions fopen would give a new file: 0666 less the umask (read
// once, by setting it and putting it back).
mode_t new_picture_mode() {
    static const mode_t mask = [] {
        const mode_t m = ::umask(022);
        ::umask(m);
        return m;
    }();
    return 0666 & ~mask;
}

// A fresh temporary file next to path, made exclusively under an
// unpredictable name (never an existing file, never through a link).
int create_temporary(const std::string& path, std::string& temporary) {
    constexpr std::size_t BASE_MAX = 200;  // room for the added part within a name's limit
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::vector<char> name;
    const std::string pattern = dir + "/." + base.substr(0, BASE_MAX) + ".XXXXXX";
    name.assign(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) temporary.assign(name.data());
    return fd;
}

// The library's writes, checked, so that a failure keeps its reason.
void write_data(png_structp png, png_bytep data, png_size_t size) {
    auto* failure = static_cast<library_failure*>(png_get_io_ptr(png));
    if (std::fwrite(data, 1, size, failure->file) != size) {
        failure->write_errno = errno;
        png_error(png, "write error");
    }
}

void flush_data(png_structp png) {
    auto* failure = static_cast<library_failure*>(png_get_io_ptr(png));
    if (std::fflush(failure->file) != 0) {
        failure->write_errno = errno;
        png_error(png, "write error");
    }
}

// Encodes the block into an open file; false with the reason.
bool encode(std::FILE* file, const pf_pixels& pixels, int width, int height, std::vector<png_byte>& row,
            std::string& error) {
    library_failure failure{};
    failure.file = file;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, on_library_error, on_library_warning);
    if (png == nullptr) {
        error = "cannot start the PNG encoder";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr || setjmp(failure.jump) != 0) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        error = failure.write_errno != 0 ? std::strerror(failure.write_errno)
                : std::string("PNG encoding failed: ") + (failure.message[0] ? failure.message : "out of memory");
        return false;
    }
    png_set_write_fn(png, &failure, write_data, flush_data);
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
        error = cannot_write(path, "no pixels of that size to save");
        return false;
    }
    stop_signals_waiting hold;
    std::string temporary;
    const int fd = create_temporary(path, temporary);
    if (fd < 0) {
        error = cannot_write(path, std::strerror(errno));
        return false;
    }
    std::FILE* file = ::fchmod(fd, new_picture_mode()) == 0 ? ::fdopen(fd, "wb") : nullptr;
    if (file == nullptr) {
        error = cannot_write(path, std::strerror(errno));
        ::close(fd);
        ::unlink(temporary.c_str());
        return false;
    }
    std::vector<png_byte> row(static_cast<std::size_t>(width) * BYTES_PER_RGB);
    std::string encode_error;
    bool written = encode(file, pixels, width, height, row, encode_error);
    if (!written) error = cannot_write(path, encode_error);
    errno = 0;
    if (written && (std::fflush(file) != 0 || std::ferror(file))) {
        error = cannot_write(path, errno != 0 ? std::strerror(errno) : "write error");
        written = false;
    }
    if (std::fclose(file) != 0 && written) {
        error = cannot_write(path, std::strerror(errno));
        written = false;
    }
    if (written && std::rename(temporary.c_str(), path.c_str()) != 0) {
        error = cannot_write(path, std::strerror(errno));
        written = false;
    }
    if (!written) ::unlink(temporary.c_str());
    return written;
}

bool pf_write_surface_png(const pf_surface* surface, int width, int height, const std::string& path,
                          std::string& error) {
    return pf_write_png(pf_surface_pixels(surface), width, height, path, error);
}
