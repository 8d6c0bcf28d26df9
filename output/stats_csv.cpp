/*
 * Builds the header and the rows of the statistics CSV. Rows follow the column order of the header
 * text by position alone, so a column added to one must be added to the other. Values that do not
 * exist leave their fields empty, with the commas kept.
 */
#include "output/stats_csv.h"

#include <charconv>

const char STATS_CSV_HEADER[] =
    "frame,time,grains,mean_volume,mean_radius,max_volume,boundary_fraction,mean_sum_sq,"
    "mean_grain_radius,radius_std,mean_neighbours\n";

std::string measure_name(const std::string& name, int dimensions) {
    if (dimensions != 2) return name;
    static const struct {
        const char* solid;
        const char* plane;
    } words[] = {{"volume", "area"}, {"faces", "edges"}, {"area", "length"}};
    std::string text = name;
    for (const auto& w : words) {
        const std::size_t at = text.find(w.solid);
        // Returning at the first match matters: "mean_volume" becomes "mean_area", and going on
        // would turn that into "mean_length".
        if (at != std::string::npos) return text.replace(at, std::string(w.solid).size(), w.plane);
    }
    return text;
}

std::string stats_csv_header(int dimensions) {
    std::string header = STATS_CSV_HEADER;
    if (dimensions != 2) return header;
    for (const char* name : {"mean_volume", "max_volume"}) {
        const std::size_t at = header.find(name);
        // Both names must stay in STATS_CSV_HEADER, since replace throws std::out_of_range when
        // find gives npos.
        header.replace(at, std::string(name).size(), measure_name(name, dimensions));
    }
    return header;
}

namespace {

// Appends to a buffer of STATS_ROW_MAX chars and never passes its end: to_chars returns end_ when
// a number does not fit, and put then drops its character.
class row_writer {
public:
    explicit row_writer(char* out) : begin_(out), at_(out), end_(out + STATS_ROW_MAX) {}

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

std::size_t format_stats_row(char* out, std::uint64_t frame_number, double time, const frame_grain_stats& stats,
                             const output_units& units) {
    row_writer row(out);
    row.integer(frame_number);
    row.put(',');
    row.real(units.time(time));
    row.put(',');
    row.integer(stats.grains);
    row.put(',');
    // Without grains there is no mean to divide for; the row then reads "0,,," here, two empty
    // fields.
    if (stats.grains > 0) {
        const double mean_volume = static_cast<double>(stats.grain_points) / stats.grains;
        row.real(mean_volume * units.measure_factor());
        row.put(',');
        row.real(units.length(stats.mean_radius));
    } else {
        row.put(',');
    }
    row.put(',');
    if (units.unit_measure())
        row.integer(stats.max_volume);
    else
        row.real(stats.max_volume * units.measure_factor());
    row.put(',');
    row.real(static_cast<double>(stats.boundary_points) / static_cast<double>(stats.points));
    row.put(',');
    row.real(stats.mean_sum_sq);
    row.put(',');
    // Tested apart from grains: without sized grains the last three fields stay empty, which takes
    // two commas.
    if (stats.sized_grains > 0) {
        row.real(units.length(stats.mean_grain_radius));
        row.put(',');
        row.real(units.length(stats.radius_std));
        row.put(',');
        row.real(stats.mean_neighbours);
    } else {
        row.put(',');
        row.put(',');
    }
    row.put('\n');
    return row.length();
}
