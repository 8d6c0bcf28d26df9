#include "output/coarsening_plot.h"

#include "output/output_file.h"
#include "output/plot_module.h"
#include "output/units_text.h"
#include "platform/module_loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

// The ending must be a dot and three characters, so "run.PNG" gives png while "run.jpeg" is
// refused on length alone. On false, format keeps whatever value it had, so callers must test the
// result first.
bool plot_format_from_path(const std::string& path, plot_format& format) {
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || path.size() - dot != 4) return false;
    std::string ending = path.substr(dot + 1);
    for (char& c : ending) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ending == "png") {
        format = plot_format::png;
    } else if (ending == "svg") {
        format = plot_format::svg;
    } else if (ending == "pdf") {
        format = plot_format::pdf;
    } else {
        return false;
    }
    return true;
}

line_fit fit_line(const std::vector<double>& x, const std::vector<double>& y) {
    line_fit fit;
    const std::size_t n = std::min(x.size(), y.size());
    if (n < 2) return fit;
    double x_mean = 0.0;
    double y_mean = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        x_mean += x[i];
        y_mean += y[i];
    }
    x_mean /= static_cast<double>(n);
    y_mean /= static_cast<double>(n);
    // Centred sums keep large times from cancelling the digits of the slope.
    double sxx = 0.0;
    double sxy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        sxx += (x[i] - x_mean) * (x[i] - x_mean);
        sxy += (x[i] - x_mean) * (y[i] - y_mean);
    }
    // Equal x values give a zero sum and no slope. Written as a negation, the test also turns away
    // NaN, which compares false.
    if (!(sxx > 0.0)) return fit;
    fit.valid = true;
    fit.slope = sxy / sxx;
    fit.intercept = y_mean - fit.slope * x_mean;
    return fit;
}

int histogram_bins(std::uint32_t grains) {
    // Only divisors of RADIUS_BINS qualify, so that the fine bins fall into equal whole groups.
    // With 40 grains at most 8 bins pass the second test, since 5 * 8 = 40. An empty histogram
    // gets one bin.
    for (int bins = RADIUS_BINS; bins > 1; --bins)
        if (RADIUS_BINS % bins == 0 && grains >= MIN_GRAINS_PER_BIN * static_cast<std::uint32_t>(bins)) return bins;
    return 1;
}

std::string plot_side_path(const std::string& path, const char* ending) {
    const std::size_t dot = path.rfind('.');
    const std::size_t slash = path.rfind('/');
    const bool has_ending = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    return (has_ending ? path.substr(0, dot) : path) + ending;
}

std::string histogram_csv_path(const std::string& path) { return plot_side_path(path, ".histogram.csv"); }

void merge_bins(const radius_histogram& h, std::vector<merged_bin>& bins) {
    const int count = histogram_bins(h.grains);
    const int group = RADIUS_BINS / count;
    const double width = RADIUS_RATIO_MAX / count;
    bins.clear();
    for (int b = 0; b < count; ++b) {
        std::uint32_t grains = 0;
        for (int f = b * group; f < (b + 1) * group; ++f) grains += h.counts[f];
        // 10 of 40 grains in a bin 0.5 wide give 10 / (40 * 0.5) = 0.5. The test keeps an empty
        // histogram from dividing zero by zero.
        const double density = h.grains > 0 ? grains / (h.grains * width) : 0.0;
        bins.push_back(merged_bin{b * width, (b + 1) * width, grains, density});
    }
}

std::string histogram_csv(const coarsening_record& record) {
    std::string text = units_comment(record.units) + "checkpoint_time,grains,bin_low,bin_high,count,density\n";
    std::vector<merged_bin> bins;
    char line[160];
    for (const radius_histogram& h : record.checkpoints) {
        merge_bins(h, bins);
        for (const merged_bin& b : bins) {
            char* at = line;
            auto real = [&](double v) { at = std::to_chars(at, line + sizeof line, v).ptr; };
            auto integer = [&](std::uint64_t v) { at = std::to_chars(at, line + sizeof line, v).ptr; };
            real(h.checkpoint_time);
            *at++ = ',';
            integer(h.grains);
            *at++ = ',';
            real(b.low);
            *at++ = ',';
            real(b.high);
            *at++ = ',';
            integer(b.count);
            *at++ = ',';
            real(b.density);
            *at++ = '\n';
            text.append(line, static_cast<std::size_t>(at - line));
        }
    }
    return text;
}

namespace {

template <class T>
void put_number(std::string& text, T v) {
    char digits[40];
    text.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
}

}  // namespace

std::string faces_csv(const coarsening_record& record) {
    std::string text = units_comment(record.units) + "checkpoint_time,grains,neighbours,count,fraction\n";
    for (const face_histogram& h : record.checkpoint_faces) {
        for (std::size_t f = 0; f < h.counts.size(); ++f) {
            put_number(text, h.checkpoint_time);
            text += ',';
            put_number(text, h.grains);
            text += ',';
            put_number(text, f);
            text += ',';
            put_number(text, h.counts[f]);
            text += ',';
            put_number(text, static_cast<double>(h.counts[f]) / h.grains);
            text += '\n';
        }
    }
    return text;
}

growth_fit record_growth_fit(const coarsening_record& record) {
    double first = HUGE_VAL;
    double last = -HUGE_VAL;
    for (const coarsening_frame& f : record.frames) {
        if (!std::isfinite(f.time)) continue;
        first = std::min(first, f.time);
        last = std::max(last, f.time);
    }
    double from = record.fit_from;
    if (std::isnan(from)) from = first <= last ? first + (last - first) / 5.0 : 0.0;
    std::vector<double> t;
    std::vector<double> r;
    for (const coarsening_frame& f : record.frames) {
        if (!(f.time >= from) || f.sized_grains == 0 || !std::isfinite(f.time)) continue;
        t.push_back(f.time);
        r.push_back(f.mean_grain_radius);
    }
    growth_fit fit = fit_growth_exponent(t, r);
    fit.frames = t.size();
    fit.fit_from = from;
    return fit;
}

std::string fit_csv(const coarsening_record& record, const growth_fit& fit) {
    std::string text = units_comment(record.units) + "n,n_low,n_high,n_error,k,r0_n,r_squared,fit_from,frames\n";
    if (fit.valid) {
        const double values[] = {fit.exponent, fit.exponent_low, fit.exponent_high,
                                 (fit.exponent_high - fit.exponent_low) / 2.0, fit.rate, fit.intercept,
                                 fit.r_squared};
        for (double v : values) {
            if (!std::isnan(v)) put_number(text, v);
            text += ',';
        }
    } else {
        text += ",,,,,,,";
    }
    put_number(text, fit.fit_from);
    text += ',';
    put_number(text, fit.frames);
    text += '\n';
    return text;
}

namespace {

const plot_program_services services = {fit_line, merge_bins};

// The module, loaded once; null with the reason when it cannot be.
const plot_module* plot_module_or_null(std::string& error) {
    static std::string load_error;
    // A static initialiser runs once, so a failed load is not tried again. The reason stays in
    // load_error, which later calls hand out anew.
    static const plot_module* const module = [] {
        const auto entry = reinterpret_cast<plot_module_entry>(
            pf_load_module_entry(pf_module_places(PLOT_MODULE_FILE), PLOT_MODULE_ENTRY, "plot", load_error));
        return entry != nullptr ? entry(&services) : nullptr;
    }();
    if (module == nullptr) error = load_error.empty() ? "cannot start the plot module" : load_error;
    return module;
}

// The stream the plotting library draws into: its writes go to the
// program's descriptor, checked, and their first failure is kept, since the
// library does not report one. The library may close the stream itself.
// It lives in memory shared with the child that draws, so that the parent
// learns the reason of a failed write.
struct plot_stream {
    int fd;
    int write_errno;
    bool closed;
};

ssize_t plot_stream_write(void* cookie, const char* data, std::size_t size) {
    auto* stream = static_cast<plot_stream*>(cookie);
    std::size_t written = 0;
    if (stream->write_errno == 0 && !write_all(stream->fd, data, size, written)) stream->write_errno = errno;
    return stream->write_errno == 0 ? static_cast<ssize_t>(size) : -1;
}

int plot_stream_close(void* cookie) {
    static_cast<plot_stream*>(cookie)->closed = true;
    return 0;
}

// The plotting library does not say when a write of its file failed, so
// beyond the writes it makes, the file is checked for the end its format
// always has: the IEND chunk of a PNG, "</svg>" of an SVG, "%%EOF" near
// the end of a PDF.
bool plot_is_whole(int fd, plot_format format) {
    constexpr std::size_t TAIL = 1024;
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    char tail[TAIL];
    const std::size_t n = std::min(size, TAIL);
    if (n == 0 || ::pread(fd, tail, n, static_cast<off_t>(size - n)) != static_cast<ssize_t>(n)) return false;
    const std::string_view end(tail, n);
    switch (format) {
        case plot_format::png: {
            static const char IEND[] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', '\xAE', 'B', '`', '\x82'};
            return n >= sizeof IEND && end.substr(n - sizeof IEND) == std::string_view(IEND, sizeof IEND);
        }
        case plot_format::svg: {
            const std::size_t last = end.find_last_not_of(" \t\r\n");
            return last != std::string_view::npos && end.substr(0, last + 1).ends_with("</svg>");
        }
        case plot_format::pdf: return end.find("%%EOF") != std::string_view::npos;
    }
    return false;
}

// The status of a child that ran out of memory in the plot module's code.
constexpr int CHILD_OUT_OF_MEMORY = 3;

// The first line of what a library printed that says something: not
// blank, not a banner of stars ("*** PLPLOT ERROR, IMMEDIATE EXIT ***").
std::string first_line(const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find_first_of("\r\n", at);
        if (end == std::string::npos) end = text.size();
        const std::size_t begin = text.find_first_not_of(" \t", at);
        if (begin < end && text[begin] != '*') return text.substr(begin, std::min<std::size_t>(end - begin, 200));
        at = end + 1;
    }
    return "";
}

// The plotting libraries end the process on some failures (a driver or a
// font that cannot be had without memory) and crash on others, so the plot
// is drawn by a child process: whatever happens there is this plot's
// failure alone. The child shares the run's memory until it writes to it,
// and ends without running the program's exit handlers or flushing its
// buffers, which are the parent's. What the libraries print goes through
// the parent: as it is when the plot was drawn, as the first line of the
// reason when it was not.
bool draw_apart(const plot_module& module, int fd, plot_format format, const coarsening_record& record,
                std::string& reason) {
    void* shared = ::mmap(nullptr, sizeof(plot_stream), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) throw std::bad_alloc();
    auto* stream = new (shared) plot_stream{fd, 0, false};
    struct unmap {
        void* at;
        ~unmap() { ::munmap(at, sizeof(plot_stream)); }
    } unmapped{shared};
    int said[2];
    if (pipe2(said, O_CLOEXEC) != 0) {
        if (errno == ENOMEM) throw std::bad_alloc();
        reason = std::strerror(errno);
        return false;
    }
    const pid_t child = fork();
    if (child < 0) {
        const int failure = errno;
        ::close(said[0]);
        ::close(said[1]);
        if (failure == ENOMEM) throw std::bad_alloc();
        reason = std::strerror(failure);
        return false;
    }
    if (child == 0) {
        ::dup2(said[1], STDERR_FILENO);
        int status = 0;
        try {
            std::FILE* file = ::fopencookie(stream, "w", cookie_io_functions_t{nullptr, plot_stream_write, nullptr,
                                                                                plot_stream_close});
            if (file == nullptr) throw std::bad_alloc();
            module.draw(file, format, record, record_growth_fit(record));
            if (!stream->closed) std::fclose(file);
        } catch (const std::bad_alloc&) {
            status = CHILD_OUT_OF_MEMORY;
        }
        _exit(status);
    }
    ::close(said[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(said[0], buffer, sizeof buffer)) != 0;) {
        if (got > 0)
            text.append(buffer, static_cast<std::size_t>(got));
        else if (errno != EINTR)
            break;
    }
    ::close(said[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno == EINTR) continue;
        reason = std::strerror(errno);
        return false;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        std::fputs(text.c_str(), stderr);
        if (stream->write_errno == 0) return true;
        reason = std::strerror(stream->write_errno);
        return false;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == CHILD_OUT_OF_MEMORY) throw std::bad_alloc();
    reason = WIFSIGNALED(status) ? "the plotting library failed (" + std::string(strsignal(WTERMSIG(status))) + ")"
                                 : "the plotting library failed (exit status " +
                                       std::to_string(WEXITSTATUS(status)) + ")";
    if (const std::string said_first = first_line(text); !said_first.empty()) reason += ": " + said_first;
    return false;
}

}  // namespace

bool load_plot_module(std::string& error) { return plot_module_or_null(error) != nullptr; }

growth_fit fit_growth_exponent(const std::vector<double>& t, const std::vector<double>& r) {
    std::string ignored;
    const plot_module* module = plot_module_or_null(ignored);
    return module != nullptr ? module->fit_growth_exponent(t, r) : growth_fit{};
}


bool write_coarsening_plot(int fd, plot_format format, const coarsening_record& record, std::string& reason) {
    const plot_module* module = plot_module_or_null(reason);
    if (module == nullptr) return false;
    if (!draw_apart(*module, fd, format, record, reason)) return false;
    if (!plot_is_whole(fd, format)) {
        reason = "the plot was cut short (is the disk full?)";
        return false;
    }
    return true;
}
