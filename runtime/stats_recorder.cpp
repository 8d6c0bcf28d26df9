#include "runtime/stats_recorder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/messages.h"
#include "core/signal_mask.h"
#include "output/coarsening_plot.h"
#include "output/stats_csv.h"

namespace {

// The ending of a plot's name (".png"), kept by its temporary name so that
// the plot is drawn in the same format.
std::string name_ending(const std::string& path) {
    const std::size_t dot = path.rfind('.');
    const std::size_t slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    return path.substr(dot);
}

// Makes sure the plot can be created now rather than after the whole run:
// a temporary file for it is made and removed again, so that nothing
// appears under the plot's name before the plot is whole.
bool check_plot_path(const std::string& path, std::string& error) {
    plot_format format;
    if (!plot_format_from_path(path, format)) {
        error = cannot("write", path, "unknown plot format (the name must end in .png, .svg or .pdf)");
        return false;
    }
    output_file probe;
    if (!probe.create(path, error, name_ending(path))) return false;
    probe.discard();
    return true;
}

// The plotting library does not say when a write of its file failed (a
// full disk leaves a file cut short), so the file is checked for the end
// its format always has: the IEND chunk of a PNG, "</svg>" of an SVG,
// "%%EOF" near the end of a PDF.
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

// Draws the plot under a temporary name and renames it into place once it
// is whole; the plot's name is never left holding a plot cut short.
bool write_plot_file(const std::string& path, const coarsening_record& record, std::string& error) {
    plot_format format;
    if (!plot_format_from_path(path, format)) return write_coarsening_plot(path, record, error);
    output_file plot;
    if (!plot.create(path, error, name_ending(path))) return false;
    // A stop signal waits: the temporary file goes whatever happens.
    stop_signals_held hold;
    std::string plot_error;
    if (!write_coarsening_plot(plot.write_path(), record, plot_error)) {
        // The message names the file the user asked for.
        const std::string temporary = quoted_path(plot.write_path());
        for (std::size_t at; (at = plot_error.find(temporary)) != std::string::npos;)
            plot_error.replace(at, temporary.size(), quoted_path(path));
        error = plot_error;
        plot.discard();
        return false;
    }
    if (!plot.direct() && !plot_is_whole(plot.fd(), format)) {
        error = cannot("write", path, "the plot was cut short (is the disk full?)");
        plot.discard();
        return false;
    }
    return plot.put_in_place(error) && plot.close(error);
}

}  // namespace

stats_recorder::~stats_recorder() {
    std::string ignored;
    close_csv(ignored);
}

bool stats_recorder::close_csv(std::string& error) { return csv_.close(error); }

bool stats_recorder::begin(const stats_options& options, std::string& error) {
    std::string ignored;
    close_csv(ignored);
    active_ = false;
    frames_ = 0;
    record_ = coarsening_record{};
    csv_path_ = options.csv_path;
    plot_path_ = options.plot_path;
    boundary_below_ = options.boundary_below;

    if (!plot_path_.empty() && !check_plot_path(plot_path_, error)) return false;
    // The CSV is made under a temporary name, gets its header and is put
    // in place at once; rows then follow one write each as frames complete,
    // so a run that is stopped or killed keeps the rows of its frames.
    if (!csv_path_.empty()) {
        if (!csv_.create(csv_path_, error)) return false;
        if (!csv_.append(STATS_CSV_HEADER, std::strlen(STATS_CSV_HEADER), error) || !csv_.put_in_place(error)) {
            csv_.discard();
            return false;
        }
    }
    active_ = csv_.is_open() || !plot_path_.empty();
    return true;
}

bool stats_recorder::record_frame(const frame_store& store, const double* sums, bool checkpoint_taken,
                                  double checkpoint_time, std::string& error) {
    if (!active_) return true;
    const frame_grain_stats stats = compute_frame_stats(store, sums, boundary_below_, table_);
    ++frames_;
    const double time = store.frame_time;

    if (!plot_path_.empty()) {
        record_.frames.push_back(coarsening_frame{time, stats.grains, stats.mean_radius});
        if (checkpoint_taken) record_.checkpoints.push_back(make_radius_histogram(checkpoint_time, table_));
    }
    if (csv_.is_open()) {
        char row[STATS_ROW_MAX];
        const std::size_t length = format_stats_row(row, frames_, time, stats);
        if (!csv_.append(row, length, error)) return false;  // cut back to the rows before
    }
    return true;
}

bool stats_recorder::end(std::string& error) {
    if (!active_) return true;
    active_ = false;
    const bool csv_ok = close_csv(error);
    std::string plot_error;
    const bool plot_ok = plot_path_.empty() || write_plot_file(plot_path_, record_, plot_error);
    if (csv_ok && !plot_ok) error = plot_error;
    record_ = coarsening_record{};
    return csv_ok && plot_ok;
}
