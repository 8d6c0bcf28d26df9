/*
 * Turns one frame's statistics into a line of comma-separated text, in the column order of the
 * header. A small cursor over the caller's buffer appends the values in turn, and its final
 * position gives the row length; no terminating null is written.
 */
#include "output/stats_csv.h"

#include <charconv>

const char STATS_CSV_HEADER[] =
    "frame,time,grains,mean_volume,mean_radius,max_volume,boundary_fraction,mean_sum_sq,"
    "mean_grain_radius,radius_std,mean_neighbours\n";

namespace {

class row_writer {
public:
    explicit row_writer(char* out) : begin_(out), at_(out), end_(out + STATS_ROW_MAX) {}

    // Shortest text that reads back as the same double, whatever the locale. If a number does not
    // fit, to_chars returns end_, so later puts write nothing.
    void real(double v) { at_ = std::to_chars(at_, end_, v).ptr; }
    void integer(std::uint64_t v) { at_ = std::to_chars(at_, end_, v).ptr; }
    void put(char c) {
        if (at_ < end_) *at_++ = c;
    }
    std::size_t length() const { return static_cast<std::size_t>(at_ - begin_); }

private:
    char* begin_;
    char* at_;
    char* end_;
};

}  // namespace

std::size_t format_stats_row(char* out, std::uint64_t frame_number, double time, const frame_grain_stats& stats) {
    row_writer row(out);
    row.integer(frame_number);
    row.put(',');
    row.real(time);
    row.put(',');
    row.integer(stats.grains);
    row.put(',');
    if (stats.grains > 0) {
        const double mean_volume = static_cast<double>(stats.grain_points) / stats.grains;
        row.real(mean_volume);
        row.put(',');
        row.real(stats.mean_radius);
    } else {
        // With no grains both means stay empty: the row reads 0,,, before max_volume, so later
        // columns keep their places.
        row.put(',');
    }
    row.put(',');
    row.integer(stats.max_volume);
    row.put(',');
    row.real(static_cast<double>(stats.boundary_points) / static_cast<double>(stats.points));
    row.put(',');
    row.real(stats.mean_sum_sq);
    row.put(',');
    if (stats.sized_grains > 0) {
        row.real(stats.mean_grain_radius);
        row.put(',');
        row.real(stats.radius_std);
        row.put(',');
        row.real(stats.mean_neighbours);
    } else {
        // Two commas leave three fields empty, since the line end closes the last; either way a
        // row has ten commas.
        row.put(',');
        row.put(',');
    }
    row.put('\n');
    return row.length();
}
