#include "grain_stats.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>

#include "coarsening_plot.h"
#include "sums.h"

const char STATS_CSV_HEADER[] =
    "frame,time,grains,mean_volume,mean_radius,max_volume,boundary_fraction,mean_sum_sq\n";

// ---------------------------------------------------------------------------
// grain_volume_table

namespace {

constexpr std::uint32_t INITIAL_TABLE_BITS = 12;
// Fibonacci hashing: the top bits of id * 2^64/phi spread nearby ids apart.
constexpr std::uint64_t HASH_MULTIPLIER = 0x9E3779B97F4A7C15ull;
// Clear by sweeping the whole table once the slots in use could touch more
// than one cache line in this many: scattered writes cost several sweeps.
constexpr std::size_t CLEAR_SWEEP_RATIO = 8;
constexpr std::size_t CACHE_LINE = 64;

}  // namespace

grain_volume_table::grain_volume_table()
    : slots_(std::size_t{1} << INITIAL_TABLE_BITS, slot{0, 0}),
      used_slots_(slots_.size() / 2),
      index_shift_(64 - INITIAL_TABLE_BITS) {}

void grain_volume_table::clear() {
    // Scattered writes to a large table cost more than one sweep over it.
    const std::size_t table_lines = slots_.size() * sizeof(slot) / CACHE_LINE;
    if (used_count_ * CLEAR_SWEEP_RATIO > table_lines) {
        std::fill(slots_.begin(), slots_.end(), slot{0, 0});
    } else {
        for (std::size_t n = 0; n < used_count_; ++n) slots_[used_slots_[n]].volume = 0;
    }
    used_count_ = 0;
    max_volume_ = 0;
}

std::uint32_t grain_volume_table::home_slot(std::int32_t id) const {
    return static_cast<std::uint32_t>(
        (static_cast<std::uint64_t>(static_cast<std::uint32_t>(id)) * HASH_MULTIPLIER) >>
        index_shift_);
}

void grain_volume_table::add_points(std::int32_t id, std::uint32_t points) {
    add_runs(&id, &points, 1);
}

void grain_volume_table::add_runs(const std::int32_t* ids, const std::uint32_t* lengths,
                                  std::size_t runs) {
    for (std::size_t n = 0; n < runs; ++n) __builtin_prefetch(&slots_[home_slot(ids[n])], 1);

    slot* table = slots_.data();
    std::uint32_t mask = static_cast<std::uint32_t>(slots_.size() - 1);
    std::uint32_t max_volume = max_volume_;
    for (std::size_t n = 0; n < runs; ++n) {
        const std::int32_t id = ids[n];
        std::uint32_t s = home_slot(id);
        while (table[s].volume != 0 && table[s].id != id) s = (s + 1) & mask;
        if (table[s].volume == 0) {
            // A new grain: keep the load at most one half so probes stay short.
            if ((used_count_ + 1) * 2 > slots_.size()) {
                grow();
                table = slots_.data();
                mask = static_cast<std::uint32_t>(slots_.size() - 1);
                s = home_slot(id);
                while (table[s].volume != 0) s = (s + 1) & mask;
            }
            table[s].id = id;
            used_slots_[used_count_++] = s;
        }
        table[s].volume += lengths[n];
        max_volume = std::max(max_volume, table[s].volume);
    }
    max_volume_ = max_volume;
}

void grain_volume_table::grow() {
    std::vector<slot> old_slots(slots_.size() * 2, slot{0, 0});
    old_slots.swap(slots_);
    --index_shift_;
    const std::uint32_t mask = static_cast<std::uint32_t>(slots_.size() - 1);
    used_slots_.resize(slots_.size() / 2);
    // Re-insert in the old order so grain_id(n) keeps its meaning.
    for (std::size_t n = 0; n < used_count_; ++n) {
        const slot& old = old_slots[used_slots_[n]];
        std::uint32_t s = home_slot(old.id);
        while (slots_[s].volume != 0) s = (s + 1) & mask;
        slots_[s] = old;
        used_slots_[n] = s;
    }
}

// ---------------------------------------------------------------------------
// One frame

// Extended precision keeps the result the correctly rounded double in all
// but the rarest cases, so rows do not depend on the rounding of 3V/4pi.
double sphere_radius(double volume) {
    const long double ratio = 3.0L * volume / (4.0L * std::numbers::pi_v<long double>);
    return static_cast<double>(std::cbrt(ratio));
}

namespace {

// Id of the entry with the largest value among slots 1..count; the lower
// slot wins a tie. Ids are loaded alongside the values so no load waits for
// the comparison.
inline std::int32_t strongest_id(const double* const* values, const std::int32_t* const* ids,
                                 int count, int point) {
    std::int32_t best_id = ids[1][point];
    double best_value = values[1][point];
    for (int s = 2; s <= count; ++s) {
        const double v = values[s][point];
        const std::int32_t id = ids[s][point];
        // Select without a branch: which entry wins is data, not a pattern.
        const std::int32_t take = -static_cast<std::int32_t>(v > best_value);
        best_id ^= (best_id ^ id) & take;
        best_value = std::max(best_value, v);  // same choice as v > best_value
    }
    return best_id;
}

}  // namespace

namespace {

// Four interleaved partial sums: a fixed order, so the mean is the same on
// every run, and independent chains the compiler can keep in vector lanes.
constexpr int SUM_LANES = 4;

void scan_sums(double boundary_below, frame_grain_stats& stats) {
    const double* sums = &sum_sq[0][0][0];
    double partial[SUM_LANES] = {};
    std::uint32_t below[SUM_LANES] = {};
    for (int p = 0; p < GRID_POINTS; p += SUM_LANES) {
        for (int lane = 0; lane < SUM_LANES; ++lane) {
            partial[lane] += sums[p + lane];
            below[lane] += sums[p + lane] < boundary_below ? 1u : 0u;
        }
    }
    stats.mean_sum_sq = ((partial[0] + partial[1]) + (partial[2] + partial[3])) / GRID_POINTS;
    stats.boundary_points = (below[0] + below[1]) + (below[2] + below[3]);
}

constexpr std::size_t RUN_BATCH = 64;

void scan_grains(grain_volume_table& table, frame_grain_stats& stats) {
    const std::int32_t* counts = count_plane();
    const double* values[MAX_ENTRIES + 1];
    const std::int32_t* ids[MAX_ENTRIES + 1];
    for (int s = 0; s <= MAX_ENTRIES; ++s) {
        values[s] = value_plane(s);
        ids[s] = id_plane(s);
    }

    table.clear();
    std::uint32_t grain_points = 0;
    // Neighbouring points mostly share a grain, so the table is fed runs,
    // a batch at a time.
    std::int32_t run_ids[RUN_BATCH];
    std::uint32_t run_lengths[RUN_BATCH];
    std::size_t runs = 0;
    for (int p = 0; p < GRID_POINTS; ++p) {
        const int count = std::min<std::int32_t>(counts[p], MAX_ENTRIES);
        if (count <= 0) continue;
        // A single entry needs no value: grain interiors skip the value plane.
        const std::int32_t id = count == 1 ? ids[1][p] : strongest_id(values, ids, count, p);
        ++grain_points;
        if (runs > 0 && run_ids[runs - 1] == id) {
            ++run_lengths[runs - 1];
            continue;
        }
        if (runs == RUN_BATCH) {
            table.add_runs(run_ids, run_lengths, runs);
            runs = 0;
        }
        run_ids[runs] = id;
        run_lengths[runs] = 1;
        ++runs;
    }
    table.add_runs(run_ids, run_lengths, runs);

    stats.grain_points = grain_points;
    stats.grains = static_cast<std::uint32_t>(table.grain_count());
    stats.max_volume = table.max_volume();
}

}  // namespace

frame_grain_stats compute_frame_stats(double boundary_below, grain_volume_table& table) {
    frame_grain_stats stats;
    scan_sums(boundary_below, stats);
    scan_grains(table, stats);
    return stats;
}

// ---------------------------------------------------------------------------
// CSV rows

namespace {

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

std::size_t format_stats_row(char* out, std::uint64_t frame_number, double time,
                             const frame_grain_stats& stats) {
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
        row.real(sphere_radius(mean_volume));
    } else {
        row.put(',');
    }
    row.put(',');
    row.integer(stats.max_volume);
    row.put(',');
    row.real(static_cast<double>(stats.boundary_points) / GRID_POINTS);
    row.put(',');
    row.real(stats.mean_sum_sq);
    row.put('\n');
    return row.length();
}

// ---------------------------------------------------------------------------
// The run's statistics

namespace {

struct stats_run {
    bool active = false;
    std::FILE* csv = nullptr;
    std::string csv_path;
    std::string plot_path;
    double boundary_below = DEFAULT_BOUNDARY_BELOW;
    std::uint64_t frames = 0;
    coarsening_record record;
};

stats_run run;
grain_volume_table run_table;

std::string cannot_write(const std::string& path, const std::string& reason) {
    return "cannot write '" + path + "': " + reason;
}

bool fail_csv(std::string& error) {
    error = cannot_write(run.csv_path, std::strerror(errno));
    return false;
}

// Makes sure the plot can be created now rather than after the whole run.
bool check_plot_path(const std::string& path, std::string& error) {
    plot_format format;
    if (!plot_format_from_path(path, format)) {
        error = cannot_write(path, "unknown plot format (the name must end in .png, .svg or .pdf)");
        return false;
    }
    std::FILE* probe = std::fopen(path.c_str(), "ab");
    if (probe == nullptr) {
        error = cannot_write(path, std::strerror(errno));
        return false;
    }
    std::fclose(probe);
    return true;
}

bool close_csv(std::string& error) {
    if (run.csv == nullptr) return true;
    const bool failed_before = std::ferror(run.csv) != 0;
    errno = 0;
    const bool close_failed = std::fclose(run.csv) != 0;
    run.csv = nullptr;
    if (close_failed) return fail_csv(error);
    if (failed_before) {
        error = cannot_write(run.csv_path, "write error");
        return false;
    }
    return true;
}

}  // namespace

bool stats_begin(const stats_options& options, std::string& error) {
    std::string ignored;
    close_csv(ignored);
    run = stats_run{};
    run.csv_path = options.csv_path;
    run.plot_path = options.plot_path;
    run.boundary_below = options.boundary_below;

    if (!run.plot_path.empty() && !check_plot_path(run.plot_path, error)) return false;
    if (!run.csv_path.empty()) {
        run.csv = std::fopen(run.csv_path.c_str(), "w");
        if (run.csv == nullptr) return fail_csv(error);
        if (std::fputs(STATS_CSV_HEADER, run.csv) == EOF) {
            std::string ignored_close;
            close_csv(ignored_close);
            return fail_csv(error);
        }
    }
    run.active = run.csv != nullptr || !run.plot_path.empty();
    return true;
}

bool stats_record_frame(bool checkpoint_taken, double checkpoint_time, std::string& error) {
    if (!run.active) return true;
    const frame_grain_stats stats = compute_frame_stats(run.boundary_below, run_table);
    ++run.frames;
    const double time = frame_store.frame_time;

    if (!run.plot_path.empty()) {
        const double mean_radius =
            stats.grains > 0
                ? sphere_radius(static_cast<double>(stats.grain_points) / stats.grains)
                : 0.0;
        run.record.frames.push_back(coarsening_frame{time, stats.grains, mean_radius});
        if (checkpoint_taken)
            run.record.checkpoints.push_back(make_radius_histogram(checkpoint_time, run_table));
    }
    if (run.csv != nullptr) {
        char row[STATS_ROW_MAX];
        const std::size_t length = format_stats_row(row, run.frames, time, stats);
        if (std::fwrite(row, 1, length, run.csv) != length) return fail_csv(error);
    }
    return true;
}

bool stats_end(std::string& error) {
    if (!run.active) return true;
    run.active = false;
    const bool csv_ok = close_csv(error);
    std::string plot_error;
    const bool plot_ok =
        run.plot_path.empty() || write_coarsening_plot(run.plot_path, run.record, plot_error);
    if (csv_ok && !plot_ok) error = plot_error;
    run.record = coarsening_record{};
    return csv_ok && plot_ok;
}
