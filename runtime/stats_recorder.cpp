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
#include "output/continuation.h"
#include "output/grains_csv.h"
#include "output/stats_csv.h"
#include "output/units_text.h"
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

namespace {

// Makes a CSV that rows are appended to as frames complete: created under
// a temporary name, given its header (or, resumed, the rows a stopped run
// left: output/continuation.h) and put in place at once, so that a run
// that is stopped or killed keeps the rows of its frames. first_frame is
// the first frame whose rows are to be written.
bool start_table(output_file& file, const std::string& path, const std::string& header, bool resume,
                 std::uint64_t& first_frame, std::string& error) {
    csv_continuation held;
    if (resume && !read_csv_continuation(path, header, held, error)) return false;
    const std::string& start = held.found ? held.kept : header;
    first_frame = held.found ? held.next : 1;
    if (!file.create(path, error)) return false;
    if (!file.append(start.data(), start.size(), error) || !file.put_in_place(error)) {
        file.discard();
        return false;
    }
    return true;
}

// Writes a whole file at once through `file`, made (but not yet put in
// place) beforehand or now.
bool write_whole(output_file& file, const std::string& path, const std::string& text, std::string& error) {
    if (!file.is_open() && !file.create(path, error)) return false;
    if (file.append(text.data(), text.size(), error) && file.put_in_place(error) && file.close(error)) return true;
    file.discard();
    return false;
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
    units_ = options.units;
    record_.units = units_;
    record_.fit_from = units_.time(options.fit_from);

    if (!plot_path_.empty() && (!check_plot_path(plot_path_, error) || !load_plot_module(error))) return false;
    // The export's module too, before any file is made.
    if (!options.export_path.empty() && !load_export_module(error)) return false;
    resume_ = options.resume;
    csv_first_frame_ = grains_first_frame_ = boundaries_first_frame_ = 1;
    if (!csv_path_.empty() && !start_table(csv_, csv_path_, units_comment(units_) + stats_csv_header(units_.dimensions),
                                           resume_, csv_first_frame_, error))
        return false;
    if (!begin_grains(options, error)) return false;
    active_ = csv_.is_open() || !plot_path_.empty() || grains_csv_.is_open() || export_.is_open() ||
              boundaries_csv_.is_open() || track_lifetimes_;
    // The plot, the export and the lifetimes are made from every frame; the
    // tables of rows need only the frames they do not hold.
    first_needed_ = 1;
    if (plot_path_.empty() && !export_.is_open() && !track_lifetimes_) {
        first_needed_ = UINT64_MAX;
        if (csv_.is_open()) first_needed_ = std::min(first_needed_, csv_first_frame_);
        if (grains_csv_.is_open()) first_needed_ = std::min(first_needed_, grains_first_frame_);
        if (boundaries_csv_.is_open()) first_needed_ = std::min(first_needed_, boundaries_first_frame_);
    }
    return true;
}

bool stats_recorder::record_frame(const frame_store& store, const double* sums, bool checkpoint_taken,
                                  double checkpoint_time, std::string& error) {
    if (!active_) return true;
    if (!wants_next_frame()) {
        ++frames_;
        return true;
    }
    frame_grain_stats stats = compute_frame_stats(store, sums, boundary_below_, table_);
    ++frames_;
    const double time = store.frame_time;
    if (!record_grains(store, sums, checkpoint_taken, stats, error)) return false;

    if (!plot_path_.empty()) {
        record_.frames.push_back(coarsening_frame{units_.time(time), stats.grains, units_.length(stats.mean_radius),
                                                  stats.sized_grains, units_.length(stats.mean_grain_radius)});
        if (checkpoint_taken) {
            record_.checkpoints.push_back(
                make_radius_histogram(units_.time(checkpoint_time), field_.grains(), min_volume_));
            record_.checkpoint_faces.push_back(
                make_face_histogram(units_.time(checkpoint_time), field_.grains(), min_volume_));
        }
    }
    if (csv_.is_open() && frames_ >= csv_first_frame_) {
        char row[STATS_ROW_MAX];
        const std::size_t length = format_stats_row(row, frames_, time, stats, units_);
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
    std::string tables_error;
    if (!write_plot_tables(csv_ok && plot_ok ? error : tables_error)) csv_ok = false;
    record_ = coarsening_record{};
    return csv_ok && plot_ok;
}

// ---------------------------------------------------------------------------
// The per-grain side

bool stats_recorder::begin_grains(const stats_options& options, std::string& error) {
    grains_csv_.discard();
    boundaries_csv_.discard();
    lifetimes_csv_.discard();
    export_.abandon();
    have_previous_ = false;
    lifetimes_.clear();
    track_lifetimes_ = false;
    const long most = std::numeric_limits<std::uint32_t>::max();
    min_volume_ = static_cast<std::uint32_t>(std::clamp(options.min_volume, 1L, most));
    export_all_frames_ = options.export_all_frames;
    const std::string comment = units_comment(units_);
    if (!options.grains_csv.empty() &&
        !start_table(grains_csv_, options.grains_csv, comment + grains_csv_header(units_.dimensions), resume_,
                     grains_first_frame_, error))
        return false;
    auto close_tables = [&] {
        std::string ignored;
        grains_csv_.close(ignored);
        boundaries_csv_.close(ignored);
    };
    if (!options.boundaries_csv.empty() &&
        !start_table(boundaries_csv_, options.boundaries_csv, comment + boundaries_csv_header(units_.dimensions),
                     resume_, boundaries_first_frame_, error)) {
        close_tables();
        return false;
    }
    // Written at the end, when every grain's last frame is known; made now
    // so that a path that cannot be written stops the run at its start.
    if (!options.lifetimes_csv.empty()) {
        if (!lifetimes_csv_.create(options.lifetimes_csv, error)) {
            close_tables();
            return false;
        }
        track_lifetimes_ = true;
    }
    if (!options.export_path.empty() && !export_.open(options.export_path, options.export_info, error)) {
        close_tables();
        lifetimes_csv_.discard();
        track_lifetimes_ = false;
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

    if (grains_csv_.is_open() && frames_ >= grains_first_frame_) {
        grains_text_.clear();
        if (min_volume_ > 1) {
            select_grains(grains, min_volume_, kept_grains_);
            append_grain_rows(grains_text_, frames_, time, kept_grains_, units_);
        } else {
            append_grain_rows(grains_text_, frames_, time, grains, units_);
        }
        if (!grains_csv_.append(grains_text_.data(), grains_text_.size(), error)) return false;
    }
    if (boundaries_csv_.is_open() && frames_ >= boundaries_first_frame_) {
        field_.boundaries(boundaries_);
        grains_text_.clear();
        append_boundary_rows(grains_text_, frames_, time, boundaries_, units_);
        if (!boundaries_csv_.append(grains_text_.data(), grains_text_.size(), error)) return false;
    }
    if (track_lifetimes_) lifetimes_.add_frame(frames_, time, grains);
    if (export_.is_open() && !(store.grid() == export_.grid())) {
        error = cannot("write", export_.path(), "the frames' grid is not the grid the export was opened for");
        return false;
    }
    if (export_.is_open() && (export_all_frames_ || checkpoint_taken) &&
        !export_.write_frame(frames_, units_.time(time), sums, field_.grain_ids(), field_.entries(), error))
        return false;
    if (!plot_path_.empty()) {
        if (have_previous_)
            add_volume_rates(previous_grains_, units_.time(previous_time_), grains, units_.time(time), min_volume_,
                             record_.rates, units_.measure_factor());
        previous_grains_.assign(grains.begin(), grains.end());
        previous_time_ = time;
        have_previous_ = true;
    }
    return true;
}

bool stats_recorder::end_grains(std::string& error) {
    bool ok = grains_csv_.close(error);
    std::string table_error;
    if (!boundaries_csv_.close(ok ? error : table_error)) ok = false;
    if (!write_lifetimes(ok ? error : table_error)) ok = false;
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

bool stats_recorder::write_lifetimes(std::string& error) {
    if (!track_lifetimes_) return true;
    track_lifetimes_ = false;
    std::vector<grain_lifetime> rows;
    lifetimes_.lifetimes(rows);
    std::string text = units_comment(units_) + lifetimes_csv_header(units_.dimensions);
    append_lifetime_rows(text, rows, lifetimes_.last_frame(), units_);
    lifetimes_.clear();
    return write_whole(lifetimes_csv_, lifetimes_csv_.final_path(), text, error);
}

// The face counts and the growth fit, beside the plot.
bool stats_recorder::write_plot_tables(std::string& error) {
    if (plot_path_.empty()) return true;
    output_file faces;
    output_file fit;
    return write_whole(faces, plot_side_path(plot_path_, ".faces.csv"), faces_csv(record_), error) &&
           write_whole(fit, plot_side_path(plot_path_, ".fit.csv"), fit_csv(record_, record_growth_fit(record_)),
                       error);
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
    stats.resume = options.resume;
    stats.export_info.grid = options.grid;
    stats.export_info.cell_centred = options.export_cell_centred;
    stats.export_info.source_files = options.frame_files;
    stats.export_info.program_version = version;
    stats.export_info.spacing = options.spacing;
    stats.lifetimes_csv = options.lifetimes_csv;
    stats.boundaries_csv = options.boundaries_csv;
    stats.units.dimensions = grid_dimensions(options.grid);
    stats.units.spacing = options.spacing;
    stats.units.time_scale = options.time_scale;
    stats.units.given = options.units_given;
    stats.fit_from = options.fit_from;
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
    if (options.max_entries != MAX_ENTRIES) text += " --max-entries " + std::to_string(options.max_entries);
    if (options.units_given) text += " --spacing " + real(options.spacing) + " --time-scale " + real(options.time_scale);
    stats.export_info.options = text;
    return stats;
}
