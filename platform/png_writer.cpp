#include "platform/png_writer.h"

#include "platform/module_loader.h"
#include "platform/png_module.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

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

// The PNG module, loaded once; null with the reason when it cannot be.
const pf_png_module* png_module_or_null(std::string& error) {
    static std::string load_error;
    static const pf_png_module* const module = [] {
        const auto entry = reinterpret_cast<pf_png_module_entry>(
            pf_load_module_entry(pf_module_places(PF_PNG_MODULE_FILE), PF_PNG_MODULE_ENTRY, "PNG", load_error));
        return entry != nullptr ? entry() : nullptr;
    }();
    if (module == nullptr) error = load_error.empty() ? "cannot start the PNG module" : load_error;
    return module;
}

}  // namespace

bool pf_load_png_module(std::string& error) { return png_module_or_null(error) != nullptr; }

bool pf_write_png(const pf_pixels& pixels, int width, int height, const std::string& path, std::string& error) {
    if (pixels.data == nullptr || width < 1 || height < 1 || width > pixels.width || height > pixels.height) {
        error = cannot_write(path, "no pixels of that size to save");
        return false;
    }
    const pf_png_module* module = png_module_or_null(error);
    if (module == nullptr) return false;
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
    std::string encode_error;
    bool written = module->encode(file, pixels, width, height, encode_error);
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
