#include "runtime/stats_recorder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <string_view>

#include "core/messages.h"
#include "core/signal_mask.h"
#include "output/coarsening_plot.h"
#include "output/grains_csv.h"
#include "output/stats_csv.h"
#include "runtime/command_line.h"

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

    if (!plot_path_.empty() && (!check_plot_path(plot_path_, error) || !load_plot_module(error))) return false;
    // The export's module too, before any file is made.
    if (!options.export_path.empty() && !load_export_module(error)) return false;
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
    if (!begin_grains(options, error)) return false;
    active_ = csv_.is_open() || !plot_path_.empty() || grains_csv_.is_open() || export_.is_open();
    return true;
}

bool stats_recorder::record_frame(const frame_store& store, const double* sums, bool checkpoint_taken,
                                  double checkpoint_time, std::string& error) {
    if (!active_) return true;
    frame_grain_stats stats = compute_frame_stats(store, sums, boundary_below_, table_);
    ++frames_;
    const double time = store.frame_time;
    if (!record_grains(store, sums, checkpoint_taken, stats, error)) return false;

    if (!plot_path_.empty()) {
        record_.frames.push_back(coarsening_frame{time, stats.grains, stats.mean_radius});
        if (checkpoint_taken)
            record_.checkpoints.push_back(make_radius_histogram(checkpoint_time, field_.grains(), min_volume_));
    }
    if (csv_.is_open()) {
        char row[STATS_ROW_MAX];
        const std::size_t length = format_stats_row(row, frames_, time, stats);
        if (!csv_.append(row, length, error)) return false;  // cut back to the rows before
    }
    return true;
}

bool stats_recorder::record_checkpoint(double checkpoint_time, double frame_time, const double* sums,
                                       std::string& error) {
    if (!active_) return true;
    if (export_.is_open() && !export_all_frames_ &&
        !export_.write_frame(frames_, frame_time, sums, field_.grain_ids(), field_.entries(), error))
        return false;
    if (!plot_path_.empty())
        record_.checkpoints.push_back(make_radius_histogram(checkpoint_time, field_.grains(), min_volume_));
    return true;
}

bool stats_recorder::end(std::string& error) {
    if (!active_) return true;
    active_ = false;
    bool csv_ok = close_csv(error);
    std::string grains_error;
    if (!end_grains(csv_ok ? error : grains_error)) csv_ok = false;
    std::string plot_error;
    const bool plot_ok = plot_path_.empty() || write_plot_file(plot_path_, record_, plot_error);
    if (csv_ok && !plot_ok) error = plot_error;
    record_ = coarsening_record{};
    return csv_ok && plot_ok;
}

// ---------------------------------------------------------------------------
// The per-grain side

bool stats_recorder::begin_grains(const stats_options& options, std::string& error) {
    grains_csv_.discard();
    export_.abandon();
    have_previous_ = false;
    const long most = std::numeric_limits<std::uint32_t>::max();
    min_volume_ = static_cast<std::uint32_t>(std::clamp(options.min_volume, 1L, most));
    export_all_frames_ = options.export_all_frames;
    if (!options.grains_csv.empty()) {
        if (!grains_csv_.create(options.grains_csv, error)) return false;
        if (!grains_csv_.append(GRAINS_CSV_HEADER, std::strlen(GRAINS_CSV_HEADER), error) ||
            !grains_csv_.put_in_place(error)) {
            grains_csv_.discard();
            return false;
        }
    }
    if (!options.export_path.empty() && !export_.open(options.export_path, options.export_info, error)) {
        std::string ignored;
        grains_csv_.close(ignored);
        return false;
    }
    return true;
}

bool stats_recorder::record_grains(const frame_store& store, const double* sums, bool checkpoint_taken,
                                   frame_grain_stats& stats, std::string& error) {
    field_.compute(store);
    const std::vector<grain_row>& grains = field_.grains();
    add_size_stats(grains, min_volume_, stats);
    const double time = store.frame_time;

    if (grains_csv_.is_open()) {
        grains_text_.clear();
        if (min_volume_ > 1) {
            select_grains(grains, min_volume_, kept_grains_);
            append_grain_rows(grains_text_, frames_, time, kept_grains_);
        } else {
            append_grain_rows(grains_text_, frames_, time, grains);
        }
        if (!grains_csv_.append(grains_text_.data(), grains_text_.size(), error)) return false;
    }
    if (export_.is_open() && !(store.grid() == export_.grid())) {
        error = cannot("write", export_.path(), "the frames' grid is not the grid the export was opened for");
        return false;
    }
    if (export_.is_open() && (export_all_frames_ || checkpoint_taken) &&
        !export_.write_frame(frames_, time, sums, field_.grain_ids(), field_.entries(), error))
        return false;
    if (!plot_path_.empty()) {
        if (have_previous_)
            add_volume_rates(previous_grains_, previous_time_, grains, time, min_volume_, record_.rates);
        previous_grains_.assign(grains.begin(), grains.end());
        previous_time_ = time;
        have_previous_ = true;
    }
    return true;
}

bool stats_recorder::end_grains(std::string& error) {
    bool ok = grains_csv_.close(error);
    // The histograms of the plot as numbers, next to it.
    if (!plot_path_.empty()) {
        const std::string text = histogram_csv(record_);
        output_file histogram;
        std::string histogram_error;
        const bool written = histogram.create(histogram_csv_path(plot_path_), histogram_error) &&
                             histogram.append(text.data(), text.size(), histogram_error) &&
                             histogram.put_in_place(histogram_error) && histogram.close(histogram_error);
        if (!written && ok) {
            error = histogram_error;
            ok = false;
        }
    }
    std::string export_error;
    if (!export_.finish(export_error) && ok) {
        error = export_error;
        ok = false;
    }
    have_previous_ = false;
    return ok;
}

stats_options stats_options_for(const run_options& options, const std::string& version) {
    stats_options stats;
    stats.csv_path = options.stats_csv;
    stats.plot_path = options.plot_file;
    stats.boundary_below = options.boundary_below;
    stats.grains_csv = options.grains_csv;
    stats.min_volume = options.min_volume;
    stats.export_path = options.export_path;
    stats.export_all_frames = options.export_all_frames;
    stats.export_info.grid = options.grid;
    stats.export_info.cell_centred = options.export_cell_centred;
    stats.export_info.source_files = options.frame_files;
    stats.export_info.program_version = version;
    auto real = [](double v) {
        char text[32];
        return std::string(text, std::to_chars(text, text + sizeof text, v).ptr);
    };
    std::string text = "--grid " + std::to_string(options.grid.nx) + "," + std::to_string(options.grid.ny) + "," +
                       std::to_string(options.grid.nz) + " --checkpoints ";
    for (std::size_t n = 0; n < options.checkpoints.size(); ++n)
        text += (n > 0 ? "," : "") + options.checkpoints[n].name;
    text += " --tolerance " + real(options.tolerance) + " --boundary-below " + real(options.boundary_below) +
            " --min-volume " + std::to_string(options.min_volume) + " --export-frames " +
            (options.export_all_frames ? "all" : "checkpoints");
    if (options.export_cell_centred) text += " --export-centering cell";
    if (options.nearest) text += " --nearest";
    stats.export_info.options = text;
    return stats;
}
