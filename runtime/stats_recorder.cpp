#include "runtime/stats_recorder.h"

#include <cerrno>
#include <cstring>

#include "core/messages.h"
#include "output/coarsening_plot.h"
#include "output/stats_csv.h"

namespace {

// Makes sure the plot can be created now rather than after the whole run.
bool check_plot_path(const std::string& path, std::string& error) {
    plot_format format;
    if (!plot_format_from_path(path, format)) {
        error = cannot("write", path, "unknown plot format (the name must end in .png, .svg or .pdf)");
        return false;
    }
    std::FILE* probe = std::fopen(path.c_str(), "ab");
    if (probe == nullptr) {
        error = cannot_errno("write", path, errno);
        return false;
    }
    std::fclose(probe);
    return true;
}

}  // namespace

stats_recorder::~stats_recorder() {
    std::string ignored;
    close_csv(ignored);
}

bool stats_recorder::fail_csv(std::string& error) {
    error = cannot_errno("write", csv_path_, errno);
    return false;
}

bool stats_recorder::close_csv(std::string& error) {
    if (csv_ == nullptr) return true;
    const bool failed_before = std::ferror(csv_) != 0;
    errno = 0;
    const bool close_failed = std::fclose(csv_) != 0;
    csv_ = nullptr;
    if (close_failed) return fail_csv(error);
    if (failed_before) {
        error = cannot("write", csv_path_, "write error");
        return false;
    }
    return true;
}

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
    if (!csv_path_.empty()) {
        csv_ = std::fopen(csv_path_.c_str(), "w");
        if (csv_ == nullptr) return fail_csv(error);
        if (std::fputs(STATS_CSV_HEADER, csv_) == EOF) {
            std::string ignored_close;
            close_csv(ignored_close);
            return fail_csv(error);
        }
    }
    active_ = csv_ != nullptr || !plot_path_.empty();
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
    if (csv_ != nullptr) {
        char row[STATS_ROW_MAX];
        const std::size_t length = format_stats_row(row, frames_, time, stats);
        if (std::fwrite(row, 1, length, csv_) != length) return fail_csv(error);
    }
    return true;
}

bool stats_recorder::end(std::string& error) {
    if (!active_) return true;
    active_ = false;
    const bool csv_ok = close_csv(error);
    std::string plot_error;
    const bool plot_ok = plot_path_.empty() || write_coarsening_plot(plot_path_, record_, plot_error);
    if (csv_ok && !plot_ok) error = plot_error;
    record_ = coarsening_record{};
    return csv_ok && plot_ok;
}
