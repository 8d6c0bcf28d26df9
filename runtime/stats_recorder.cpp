/*
 * Turns analysed frames into statistics tables, a coarsening plot with its side tables, and an
 * export. begin() makes the files, frames then arrive whole through record_frame() or in pieces
 * through begin_frame_slabs(), add_slab() and record_frame_end(), and both ways meet in
 * finish_frame(). The frame counter frames_ numbers the rows and decides which tables a resumed
 * run still has to extend. Rows are appended as frames complete, while the plot and the lifetimes
 * are gathered in memory and written by end(), which then puts the files in place.
 */
#include "runtime/stats_recorder.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "core/messages.h"
#include "core/signal_mask.h"
#include "output/coarsening_plot.h"
#include "output/continuation.h"
#include "output/grains_csv.h"
#include "output/stats_csv.h"
#include "output/units_text.h"
#include "runtime/command_line.h"

namespace {

// The plot's name must name a known format; checked before any frame.
bool check_plot_path(const std::string& path, std::string& error) {
    // The format found here is dropped; write_plot_tables() works it out again from the same name.
    plot_format format;
    if (!plot_format_from_path(path, format)) {
        error = cannot("write", path, "unknown plot format (the name must end in .png, .svg or .pdf)");
        return false;
    }
    return true;
}

// A table whose rows are written as frames complete, made with its header
// (or, resumed, the rows a stopped run left: output/continuation.h);
// first_frame is the first frame whose rows are to be written. False with
// the message.
bool create_table(output_file& file, const std::string& path, const std::string& header, bool resume,
                  std::uint64_t& first_frame, std::string& error) {
    // The text kept from a stopped run takes the place of the header at the start of the new file,
    // and held.next becomes the first frame to add. Without such text the table starts with its
    // header and frame 1.
    csv_continuation held;
    if (resume && !read_csv_continuation(path, header, held, error)) return false;
    const std::string& start = held.found ? held.kept : header;
    first_frame = held.found ? held.next : 1;
    return file.create(path, error) && file.append(start.data(), start.size(), error);
}

}  // namespace

stats_recorder::~stats_recorder() { abandon(); }

// Brings the recorder back to its idle state from any point. begin() calls it before setting up,
// so a recorder can be used again, and end() calls it after success and failure alike.
void stats_recorder::abandon() {
    active_ = false;
    slab_frame_used_ = false;
    for (output_file* file :
         {&csv_, &plot_, &histogram_, &faces_, &fit_, &grains_csv_, &boundaries_csv_, &lifetimes_csv_})
        file->discard();
    export_.abandon();
    track_lifetimes_ = false;
    lifetimes_.clear();
    record_ = coarsening_record{};
}

bool stats_recorder::begin(const stats_options& options, std::string& error) {
    abandon();
    frames_ = 0;
    csv_path_ = options.csv_path;
    plot_path_ = options.plot_path;
    boundary_below_ = options.boundary_below;
    units_ = options.units;
    // This has to follow abandon(), which replaces record_ with an empty one. The start of the fit
    // is converted because the frame times put into record_ are converted too.
    record_.units = units_;
    record_.fit_from = units_.time(options.fit_from);

    if (!plot_path_.empty() && (!check_plot_path(plot_path_, error) || !load_plot_module(error))) return false;
    // The export's module too, before any file is made.
    if (!options.export_path.empty() && !load_export_module(error)) return false;
    resume_ = options.resume;
    csv_first_frame_ = grains_first_frame_ = boundaries_first_frame_ = 1;
    // Every file is made now, so that a name that cannot be written stops
    // the run before its first frame; each is put in place by end().
    const bool made =
        (csv_path_.empty() || create_table(csv_, csv_path_, units_comment(units_) + stats_csv_header(units_.dimensions),
                                           resume_, csv_first_frame_, error)) &&
        (plot_path_.empty() ||
         (plot_.create(plot_path_, error) && histogram_.create(histogram_csv_path(plot_path_), error) &&
          faces_.create(plot_side_path(plot_path_, ".faces.csv"), error) &&
          fit_.create(plot_side_path(plot_path_, ".fit.csv"), error))) &&
        begin_grains(options, error);
    if (!made) {
        abandon();
        return false;
    }
    // With no output asked for, active_ stays false and the recording calls return true without
    // analysing or counting frames.
    active_ = csv_.is_open() || !plot_path_.empty() || grains_csv_.is_open() || export_.is_open() ||
              boundaries_csv_.is_open() || track_lifetimes_;
    // Only the grain table's centroids and the export need the grid's
    // field; every other output is made from counts.
    needs_field_ = grains_csv_.is_open() || export_.is_open();
    // The plot, the export and the lifetimes are made from every frame; the
    // tables of rows need only the frames they do not hold.
    first_needed_ = 1;
    if (plot_path_.empty() && !export_.is_open() && !track_lifetimes_) {
        // The largest value starts a running minimum, so the earliest frame that an open table
        // lacks wins. If the statistics resume at frame 101 and the grain table at 81, the result
        // is 81.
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
        // A frame that needs no analysis is still counted, since the numbers of later rows and the
        // comparisons with the first frames to write depend on frames_.
        ++frames_;
        return true;
    }
    // One grain analysis of the frame serves the totals, the size
    // statistics, the grain table, the boundaries, the lifetimes and the
    // export.
    if (needs_field_)
        field_.compute(store);
    else
        counts_.compute(store);
    // A whole frame is one range from 0 to store.points(); the slab way adds the same totals range
    // by range.
    totals_.begin(store.points(), boundary_below_);
    totals_.add(sums, 0, store.points());
    return finish_frame(store.frame_time, store.grid(), sums, checkpoint_taken, checkpoint_time, error);
}

// Starts a frame that comes in slabs; add_slab() follows for its ranges and record_frame_end()
// closes it. The choice whether to analyse the frame is made once here and kept in
// slab_frame_used_, so that the later calls agree with it.
bool stats_recorder::begin_frame_slabs(const grid_size& grid, std::string& error) {
    slab_frame_used_ = false;
    if (!active_) return true;
    if (!takes_slabs()) {
        error = cannot("write", export_.path(), "the export is written from whole frames, not from slabs");
        return false;
    }
    slab_frame_used_ = wants_next_frame();
    if (!slab_frame_used_) return true;
    // Kept because record_frame_end() is not given the grid and finish_frame() needs it.
    slab_grid_ = grid;
    if (needs_field_)
        field_.begin_frame(grid);
    else
        counts_.begin_frame(grid);
    totals_.begin(grid.points(), boundary_below_);
    return true;
}

void stats_recorder::add_slab(const frame_store& store, const double* slab_sums) {
    add_slab(store, slab_sums, store.first_held(), store.held());
}

void stats_recorder::add_slab(const frame_store& store, const double* slab_sums, std::size_t first,
                              std::size_t count) {
    // Slabs of a frame that is not analysed are dropped here, so the caller can pass them without
    // asking first.
    if (!slab_frame_used_) return;
    if (needs_field_)
        field_.add_slab(store, first, count);
    else
        counts_.add_slab(store, first, count);
    totals_.add(slab_sums, first, count);
}

bool stats_recorder::record_frame_end(double time, bool checkpoint_taken, double checkpoint_time,
                                      std::string& error) {
    if (!active_) return true;
    if (!slab_frame_used_) {
        ++frames_;
        return true;
    }
    // Cleared before the frame is closed, so a slab added without a new begin_frame_slabs() is
    // ignored.
    slab_frame_used_ = false;
    if (needs_field_)
        field_.end_frame();
    else
        counts_.end_frame();
    // There is no array of sums for the whole frame here, so null is passed. The export is the one
    // output below that uses it, and begin_frame_slabs() reports an error instead of starting a
    // frame when slabs cannot be taken.
    return finish_frame(time, slab_grid_, nullptr, checkpoint_taken, checkpoint_time, error);
}

bool stats_recorder::finish_frame(double time, const grid_size& grid, const double* sums, bool checkpoint_taken,
                                  double checkpoint_time, std::string& error) {
    frame_grain_stats stats = totals_.finish(grains(), grid_dimensions(grid));
    // Counted before any row is written, so the first frame has number 1. record_grains() comes
    // next because it adds the size statistics to stats, which the plot record and the table row
    // below both use.
    ++frames_;
    if (!record_grains(time, grid, sums, checkpoint_taken, stats, error)) return false;

    if (!plot_path_.empty()) {
        record_.frames.push_back(coarsening_frame{units_.time(time), stats.grains, units_.length(stats.mean_radius),
                                                  stats.sized_grains, units_.length(stats.mean_grain_radius)});
        // The histograms carry the checkpoint's time, not that of the frame that took it: a frame
        // at 9.9 taken for checkpoint 10 is entered as 10, in the units of the record.
        if (checkpoint_taken) {
            record_.checkpoints.push_back(
                make_radius_histogram(units_.time(checkpoint_time), grains(), min_volume_));
            record_.checkpoint_faces.push_back(
                make_face_histogram(units_.time(checkpoint_time), grains(), min_volume_));
        }
    }
    // A resumed table already holds the earlier rows. If it was kept up to frame 40,
    // csv_first_frame_ is 41: frame 40 adds nothing and frame 41 adds the next row.
    if (csv_.is_open() && frames_ >= csv_first_frame_) {
        char row[STATS_ROW_MAX];
        const std::size_t length = format_stats_row(row, frames_, time, stats, units_);
        if (!csv_.append(row, length, error)) return false;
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
        record_.checkpoints.push_back(make_radius_histogram(checkpoint_time, grains(), min_volume_));
    return true;
}

bool stats_recorder::end(std::string& error) {
    if (!active_) return true;
    // Cleared first, so a second call of end() returns true and writes nothing.
    active_ = false;
    bool ok = end_grains(error) && write_plot_tables(error);
    // Everything reaches storage before anything is put in place, so that
    // a failure leaves every final name as it was.
    output_file* files[] = {&csv_, &grains_csv_, &boundaries_csv_, &lifetimes_csv_, &plot_, &histogram_, &faces_, &fit_};
    for (output_file* file : files) ok = ok && (!file->is_open() || file->flush(error));
    // This second loop starts after the first has flushed the whole list. A failure in either
    // makes ok false, which skips the remaining steps, and abandon() then discards what is left.
    for (output_file* file : files) ok = ok && (!file->is_open() || file->put_in_place(error));
    ok = ok && export_.put_in_place(error);
    abandon();
    return ok;
}

// ---------------------------------------------------------------------------
// The per-grain side

bool stats_recorder::begin_grains(const stats_options& options, std::string& error) {
    // Forgets the last frame of an earlier run, so that no growth rate is formed across two runs.
    have_previous_ = false;
    lifetimes_.clear();
    track_lifetimes_ = false;
    const long most = std::numeric_limits<std::uint32_t>::max();
    // A minimum of 0 or less becomes 1. With a 64-bit long, the upper bound keeps the cast to 32
    // bits from wrapping: 4294967296 would otherwise become 0.
    min_volume_ = static_cast<std::uint32_t>(std::clamp(options.min_volume, 1L, most));
    export_all_frames_ = options.export_all_frames;
    const std::string comment = units_comment(units_);
    if (!options.grains_csv.empty() &&
        !create_table(grains_csv_, options.grains_csv, comment + grains_csv_header(units_.dimensions), resume_,
                      grains_first_frame_, error))
        return false;
    if (!options.boundaries_csv.empty() &&
        !create_table(boundaries_csv_, options.boundaries_csv, comment + boundaries_csv_header(units_.dimensions),
                      resume_, boundaries_first_frame_, error))
        return false;
    // Written at the end, when every grain's last frame is known.
    if (!options.lifetimes_csv.empty()) {
        // Made empty, without create_table(), because write_lifetimes() appends the header
        // together with the rows. The file is therefore rebuilt whole in a resumed run too.
        if (!lifetimes_csv_.create(options.lifetimes_csv, error)) return false;
        track_lifetimes_ = true;
    }
    // An empty path means no export and counts as success.
    return options.export_path.empty() || export_.open(options.export_path, options.export_info, error);
}

bool stats_recorder::record_grains(double time, const grid_size& grid, const double* sums, bool checkpoint_taken,
                                   frame_grain_stats& stats, std::string& error) {
    const std::vector<grain_row>& grains = this->grains();
    // Fills in the size statistics even when no per-grain table is open, since finish_frame()
    // needs them for the plot and the statistics row.
    add_size_stats(grains, min_volume_, stats);

    if (grains_csv_.is_open() && frames_ >= grains_first_frame_) {
        grains_text_.clear();
        // Above a minimum of 1 the rows come from a filtered list in kept_grains_; at 1 the
        // analysis result is written directly, without that step.
        if (min_volume_ > 1) {
            select_grains(grains, min_volume_, kept_grains_);
            append_grain_rows(grains_text_, frames_, time, kept_grains_, units_);
        } else {
            append_grain_rows(grains_text_, frames_, time, grains, units_);
        }
        if (!grains_csv_.append(grains_text_.data(), grains_text_.size(), error)) return false;
    }
    if (boundaries_csv_.is_open() && frames_ >= boundaries_first_frame_) {
        if (needs_field_)
            field_.boundaries(boundaries_);
        else
            counts_.boundaries(boundaries_);
        // One text buffer serves the grain table and the boundary table, so it is emptied before
        // each use; otherwise the grain rows would be written again here.
        grains_text_.clear();
        append_boundary_rows(grains_text_, frames_, time, boundaries_, units_);
        if (!boundaries_csv_.append(grains_text_.data(), grains_text_.size(), error)) return false;
    }
    // The lifetimes get the unfiltered grains, so the minimum volume does not shorten a grain's
    // recorded life at this point.
    if (track_lifetimes_) lifetimes_.add_frame(frames_, time, grains);
    // Checked for frames that will not be exported as well, so a wrong grid stops the run at its
    // first analysed frame rather than at a later checkpoint.
    if (export_.is_open() && !(grid == export_.grid())) {
        error = cannot("write", export_.path(), "the frames' grid is not the grid the export was opened for");
        return false;
    }
    // The grain ids come from field_, which is computed whenever the export is open because
    // needs_field_ is then set.
    if (export_.is_open() && (export_all_frames_ || checkpoint_taken) &&
        !export_.write_frame(frames_, units_.time(time), sums, field_.grain_ids(), field_.entries(), error))
        return false;
    if (!plot_path_.empty()) {
        // A rate needs two frames, so the first one is just stored. Frames at 1, 2 and 3 give
        // rates for 1 to 2 and 2 to 3.
        if (have_previous_)
            add_volume_rates(previous_grains_, units_.time(previous_time_), grains, units_.time(time), min_volume_,
                             record_.rates, units_.measure_factor());
        // The rows are copied because the next frame's analysis takes the place of the current
        // one. The time is stored unscaled and converted when it is used.
        previous_grains_.assign(grains.begin(), grains.end());
        previous_time_ = time;
        have_previous_ = true;
    }
    return true;
}

bool stats_recorder::end_grains(std::string& error) {
    have_previous_ = false;
    // The export is finished here but put in place later by end(). If the lifetimes cannot be
    // written, finish() is not called.
    return write_lifetimes(error) && export_.finish(error);
}

bool stats_recorder::write_lifetimes(std::string& error) {
    if (!track_lifetimes_) return true;
    // Switched off before writing, so the table is appended at most once for a run.
    track_lifetimes_ = false;
    std::vector<grain_lifetime> rows;
    lifetimes_.lifetimes(rows);
    std::string text = units_comment(units_) + lifetimes_csv_header(units_.dimensions);
    append_lifetime_rows(text, rows, lifetimes_.last_frame(), units_);
    // Cleared after the rows are built, since append_lifetime_rows() still needs last_frame() from
    // the tracker.
    lifetimes_.clear();
    return lifetimes_csv_.append(text.data(), text.size(), error);
}

// The plot, and beside it its histograms, face counts and growth fit as
// numbers.
bool stats_recorder::write_plot_tables(std::string& error) {
    if (plot_path_.empty()) return true;
    plot_format format = plot_format::png;
    // The result needs no test: begin() refused any plot name without a known format, so the value
    // set above is replaced.
    plot_format_from_path(plot_path_, format);
    std::string reason;
    {
        // Keeps the stop signals off while the picture goes to its descriptor, so a second signal
        // cannot end the program halfway through. The inner block limits the hold to that write.
        stop_signals_held hold;
        if (!write_coarsening_plot(plot_.fd(), format, record_, reason)) {
            error = cannot("write", plot_path_, reason);
            return false;
        }
    }
    // The three tables are made from the same record_ as the picture, so their numbers belong to
    // what it shows.
    const std::string histograms = histogram_csv(record_);
    const std::string faces = faces_csv(record_);
    const std::string fit = fit_csv(record_, record_growth_fit(record_));
    return histogram_.append(histograms.data(), histograms.size(), error) &&
           faces_.append(faces.data(), faces.size(), error) && fit_.append(fit.data(), fit.size(), error);
}

// Maps the command line to the recorder's options and builds, for the export, a text of the
// settings that shaped the results.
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
    // Derived from the grid rather than set apart, so the table headers built from units agree
    // with the dimensions finish_frame() takes from the frame's grid.
    stats.units.dimensions = grid_dimensions(options.grid);
    stats.units.spacing = options.spacing;
    stats.units.time_scale = options.time_scale;
    stats.units.given = options.units_given;
    stats.fit_from = options.fit_from;
    // std::to_chars gives the shortest text that reads back as the same double, so 0.1 stays
    // "0.1". Such a text has at most 24 characters and fits the buffer; no terminator is written,
    // hence the end pointer.
    auto real = [](double v) {
        char text[32];
        return std::string(text, std::to_chars(text, text + sizeof text, v).ptr);
    };
    std::string text = "--grid " + std::to_string(options.grid.nx) + "," + std::to_string(options.grid.ny) + "," +
                       std::to_string(options.grid.nz) + " --checkpoints ";
    // The comma goes before each name but the first: names 5 and 10 give "5,10", and an empty list
    // adds nothing.
    for (std::size_t n = 0; n < options.checkpoints.size(); ++n)
        text += (n > 0 ? "," : "") + options.checkpoints[n].name;
    text += " --tolerance " + real(options.tolerance) + " --boundary-below " + real(options.boundary_below) +
            " --min-volume " + std::to_string(options.min_volume) + " --export-frames " +
            (options.export_all_frames ? "all" : "checkpoints");
    // From here on an option is added when it was switched on, given or changed from its default,
    // so a plain run keeps a short text.
    if (options.export_cell_centred) text += " --export-centering cell";
    if (options.nearest) text += " --nearest";
    if (options.max_entries != MAX_ENTRIES) text += " --max-entries " + std::to_string(options.max_entries);
    if (options.units_given) text += " --spacing " + real(options.spacing) + " --time-scale " + real(options.time_scale);
    stats.export_info.options = text;
    return stats;
}
