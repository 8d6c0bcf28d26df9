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
#include "worker_pool.h"

const char STATS_CSV_HEADER[] =
    "frame,time,grains,mean_volume,mean_radius,max_volume,boundary_fraction,mean_sum_sq\n";

// ---------------------------------------------------------------------------
// grain_volume_table

namespace {

constexpr std::uint32_t INITIAL_SHARD_BITS = 4;
// Fibonacci hashing: the top bits of id * 2^64/phi spread nearby ids apart.
// The top GRAIN_SHARD_BITS pick the shard, the bits below them the slot.
constexpr std::uint64_t HASH_MULTIPLIER = 0x9E3779B97F4A7C15ull;
// Clear by sweeping the whole table once the slots in use could touch more
// than one cache line in this many: scattered writes cost several sweeps.
constexpr std::size_t CLEAR_SWEEP_RATIO = 8;
constexpr std::size_t CACHE_LINE = 64;
// Runs handed to a shard at a time when merging, fetched ahead as a batch.
constexpr std::size_t MERGE_BATCH = 64;

inline std::uint64_t id_hash(std::int32_t id) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(id)) * HASH_MULTIPLIER;
}

inline int shard_of(std::uint64_t hash) {
    return static_cast<int>(hash >> (64 - GRAIN_SHARD_BITS));
}

}  // namespace

grain_volume_table::shard_table::shard_table()
    : slots(std::size_t{1} << INITIAL_SHARD_BITS, slot{0, 0}),
      used_slots(slots.size() / 2),
      index_shift(64 - INITIAL_SHARD_BITS) {}

void grain_volume_table::shard_table::clear() {
    const std::size_t table_lines = slots.size() * sizeof(slot) / CACHE_LINE;
    if (used_count * CLEAR_SWEEP_RATIO > table_lines) {
        std::fill(slots.begin(), slots.end(), slot{0, 0});
    } else {
        for (std::size_t n = 0; n < used_count; ++n) slots[used_slots[n]].volume = 0;
    }
    used_count = 0;
    max_volume = 0;
}

std::uint32_t grain_volume_table::shard_table::home_slot(std::uint64_t hash) const {
    return static_cast<std::uint32_t>((hash << GRAIN_SHARD_BITS) >> index_shift);
}

// Inlined into the batch loops: it is the innermost step of every frame.
[[gnu::always_inline]] inline void grain_volume_table::shard_table::add(std::int32_t id,
                                                                        std::uint64_t hash,
                                                                        std::uint32_t points) {
    std::uint32_t mask = static_cast<std::uint32_t>(slots.size() - 1);
    std::uint32_t s = home_slot(hash);
    while (slots[s].volume != 0 && slots[s].id != id) s = (s + 1) & mask;
    if (slots[s].volume == 0) [[unlikely]] {
        // A new grain: keep the load at most one half so probes stay short.
        if ((used_count + 1) * 2 > slots.size()) {
            grow();
            mask = static_cast<std::uint32_t>(slots.size() - 1);
            s = home_slot(hash);
            while (slots[s].volume != 0) s = (s + 1) & mask;
        }
        slots[s].id = id;
        used_slots[used_count++] = s;
    }
    slots[s].volume += points;
    max_volume = std::max(max_volume, slots[s].volume);
}

void grain_volume_table::shard_table::grow() {
    std::vector<slot> old_slots(slots.size() * 2, slot{0, 0});
    old_slots.swap(slots);
    --index_shift;
    const std::uint32_t mask = static_cast<std::uint32_t>(slots.size() - 1);
    used_slots.resize(slots.size() / 2);
    // Re-insert in the old order so the listing keeps its order.
    for (std::size_t n = 0; n < used_count; ++n) {
        const slot& old = old_slots[used_slots[n]];
        std::uint32_t s = home_slot(id_hash(old.id));
        while (slots[s].volume != 0) s = (s + 1) & mask;
        slots[s] = old;
        used_slots[n] = s;
    }
}

grain_volume_table::grain_volume_table() = default;

void grain_volume_table::clear() {
    for (shard_table& shard : shards_) shard.clear();
    refresh_listing();
}

void grain_volume_table::add_points(std::int32_t id, std::uint32_t points) {
    add_runs(&id, &points, 1);
}

void grain_volume_table::add_runs(const std::int32_t* ids, const std::uint32_t* lengths,
                                  std::size_t runs) {
    for (std::size_t n = 0; n < runs; ++n) {
        const std::uint64_t hash = id_hash(ids[n]);
        __builtin_prefetch(shards_[shard_of(hash)].home_of(hash), 1);
    }
    for (std::size_t n = 0; n < runs; ++n) {
        const std::uint64_t hash = id_hash(ids[n]);
        shards_[shard_of(hash)].add(ids[n], hash, lengths[n]);
    }
    refresh_listing();
}

void grain_volume_table::clear_shard(int shard) { shards_[shard].clear(); }

void grain_volume_table::add_shard_of(const grain_volume_table& part, int shard) {
    const shard_table& from = part.shards_[shard];
    shard_table& to = shards_[shard];
    std::uint64_t hashes[MERGE_BATCH];
    for (std::size_t first = 0; first < from.used_count; first += MERGE_BATCH) {
        const std::size_t batch = std::min(MERGE_BATCH, from.used_count - first);
        for (std::size_t n = 0; n < batch; ++n) {
            hashes[n] = id_hash(from.slots[from.used_slots[first + n]].id);
            __builtin_prefetch(to.home_of(hashes[n]), 1);
        }
        for (std::size_t n = 0; n < batch; ++n) {
            const slot& grain = from.slots[from.used_slots[first + n]];
            to.add(grain.id, hashes[n], grain.volume);
        }
    }
}

void grain_volume_table::refresh_listing() {
    std::uint32_t max_volume = 0;
    for (int s = 0; s < GRAIN_SHARDS; ++s) {
        listing_start_[s + 1] = listing_start_[s] + shards_[s].used_count;
        max_volume = std::max(max_volume, shards_[s].max_volume);
    }
    max_volume_ = max_volume;
}

std::size_t grain_volume_table::locate(std::size_t n, int& shard) const {
    const std::size_t* after = std::upper_bound(listing_start_ + 1, listing_start_ + GRAIN_SHARDS + 1, n);
    shard = static_cast<int>(after - (listing_start_ + 1));
    return n - listing_start_[shard];
}

std::int32_t grain_volume_table::grain_id(std::size_t n) const {
    int shard;
    const std::size_t index = locate(n, shard);
    const shard_table& table = shards_[shard];
    return table.slots[table.used_slots[index]].id;
}

std::uint32_t grain_volume_table::grain_volume(std::size_t n) const {
    int shard;
    const std::size_t index = locate(n, shard);
    const shard_table& table = shards_[shard];
    return table.slots[table.used_slots[index]].volume;
}

std::size_t grain_volume_table::capacity() const {
    std::size_t slots = 0;
    for (const shard_table& shard : shards_) slots += shard.slots.size();
    return slots;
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

// The frame is cut into this many ranges of consecutive points, whatever
// the thread count: each range's sums and grain table are its own, and the
// merge adds them up in range order, so every result is the same however
// the ranges were spread over threads.
constexpr int STATS_RANGES = 64;
constexpr int RANGE_POINTS = GRID_POINTS / STATS_RANGES;
static_assert(RANGE_POINTS * STATS_RANGES == GRID_POINTS);

// Four interleaved partial sums per range: independent chains the compiler
// can keep in vector lanes, added up in a fixed order.
constexpr int SUM_LANES = 4;
static_assert(RANGE_POINTS % SUM_LANES == 0);

constexpr std::size_t RUN_BATCH = 64;

struct range_result {
    double sum_sq_total;
    std::uint32_t boundary_points;
    std::uint32_t grain_points;
};

struct frame_work {
    double boundary_below;
    grain_volume_table* merged;
    range_result ranges[STATS_RANGES];
};

// One table per range, kept across frames so their storage is reused. Made
// on first use: a run without statistics never builds them.
grain_volume_table* range_tables() {
    static grain_volume_table tables[STATS_RANGES];
    return tables;
}

void scan_sums(int first, double boundary_below, range_result& result) {
    const double* sums = &sum_sq[0][0][0];
    double partial[SUM_LANES] = {};
    std::uint32_t below[SUM_LANES] = {};
    for (int p = first; p < first + RANGE_POINTS; p += SUM_LANES) {
        for (int lane = 0; lane < SUM_LANES; ++lane) {
            partial[lane] += sums[p + lane];
            below[lane] += sums[p + lane] < boundary_below ? 1u : 0u;
        }
    }
    result.sum_sq_total = (partial[0] + partial[1]) + (partial[2] + partial[3]);
    result.boundary_points = (below[0] + below[1]) + (below[2] + below[3]);
}

void scan_grains(int first, grain_volume_table& table, range_result& result) {
    const std::int32_t* counts = count_plane();
    const double* values[MAX_ENTRIES + 1];
    const std::int32_t* ids[MAX_ENTRIES + 1];
    for (int s = 0; s <= MAX_ENTRIES; ++s) {
        values[s] = value_plane(s);
        ids[s] = id_plane(s);
    }

    std::uint32_t grain_points = 0;
    // Neighbouring points mostly share a grain, so the table is fed runs,
    // a batch at a time.
    std::int32_t run_ids[RUN_BATCH];
    std::uint32_t run_lengths[RUN_BATCH];
    std::size_t runs = 0;
    for (int p = first; p < first + RANGE_POINTS; ++p) {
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
    result.grain_points = grain_points;
}

void range_task(void* context, int range) {
    frame_work& work = *static_cast<frame_work*>(context);
    const int first = range * RANGE_POINTS;
    scan_sums(first, work.boundary_below, work.ranges[range]);
    grain_volume_table& table = range_tables()[range];
    table.clear();
    scan_grains(first, table, work.ranges[range]);
}

// Shard by shard, the range tables in range order: the merged listing
// depends on the ranges alone.
void merge_task(void* context, int shard) {
    grain_volume_table& merged = *static_cast<frame_work*>(context)->merged;
    merged.clear_shard(shard);
    const grain_volume_table* parts = range_tables();
    for (int range = 0; range < STATS_RANGES; ++range) merged.add_shard_of(parts[range], shard);
}

}  // namespace

frame_grain_stats compute_frame_stats(double boundary_below, grain_volume_table& table) {
    frame_work work;
    work.boundary_below = boundary_below;
    work.merged = &table;
    worker_pool& pool = shared_pool();
    if (pool.threads() == 1) {
        // Each shard of one table fed in point order lists its grains as
        // the shard by shard merge of the range tables would: no merge.
        table.clear();
        for (int range = 0; range < STATS_RANGES; ++range) {
            const int first = range * RANGE_POINTS;
            scan_sums(first, boundary_below, work.ranges[range]);
            scan_grains(first, table, work.ranges[range]);
        }
    } else {
        pool.run(STATS_RANGES, range_task, &work);
        pool.run(GRAIN_SHARDS, merge_task, &work);
        table.refresh_listing();
    }

    frame_grain_stats stats;
    double sum_sq_total = 0.0;
    for (const range_result& range : work.ranges) {
        sum_sq_total += range.sum_sq_total;
        stats.boundary_points += range.boundary_points;
        stats.grain_points += range.grain_points;
    }
    stats.mean_sum_sq = sum_sq_total / GRID_POINTS;
    stats.grains = static_cast<std::uint32_t>(table.grain_count());
    stats.max_volume = table.max_volume();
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

grain_volume_table& run_table() {
    static grain_volume_table table;
    return table;
}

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
    const frame_grain_stats stats = compute_frame_stats(run.boundary_below, run_table());
    ++run.frames;
    const double time = frame_store.frame_time;

    if (!run.plot_path.empty()) {
        const double mean_radius =
            stats.grains > 0
                ? sphere_radius(static_cast<double>(stats.grain_points) / stats.grains)
                : 0.0;
        run.record.frames.push_back(coarsening_frame{time, stats.grains, mean_radius});
        if (checkpoint_taken)
            run.record.checkpoints.push_back(make_radius_histogram(checkpoint_time, run_table()));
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
