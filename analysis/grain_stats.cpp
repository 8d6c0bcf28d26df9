#include "analysis/grain_stats.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "core/worker_pool.h"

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

inline int shard_of(std::uint64_t hash) { return static_cast<int>(hash >> (64 - GRAIN_SHARD_BITS)); }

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
[[gnu::always_inline]] inline void grain_volume_table::shard_table::add(std::int32_t id, std::uint64_t hash,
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

void grain_volume_table::add_points(std::int32_t id, std::uint32_t points) { add_runs(&id, &points, 1); }

void grain_volume_table::add_runs(const std::int32_t* ids, const std::uint32_t* lengths, std::size_t runs) {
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

double circle_radius(double area) {
    return static_cast<double>(std::sqrt(area / std::numbers::pi_v<long double>));
}

double grain_radius(double points, int dimensions) {
    return dimensions == 2 ? circle_radius(points) : sphere_radius(points);
}

namespace {

// Id of the entry with the largest value among a point's count entries;
// the lower slot wins a tie. Ids are loaded alongside the values so no load
// waits for the comparison.
inline std::int32_t strongest_id(const double* values, const std::int32_t* ids, int count) {
    std::int32_t best_id = ids[0];
    double best_value = values[0];
    for (int s = 1; s < count; ++s) {
        const double v = values[s];
        const std::int32_t id = ids[s];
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

// Four interleaved partial sums per range: independent chains the compiler
// can keep in vector lanes, added up in a fixed order.
constexpr int SUM_LANES = 4;

constexpr std::size_t RUN_BATCH = 64;

struct range_result {
    double sum_sq_total;
    std::uint32_t boundary_points;
    std::uint32_t grain_points;
};

struct frame_work {
    const frame_store* store;
    const double* sums;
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

// The points of one range: the frame's points cut into STATS_RANGES nearly
// equal runs.
struct point_range {
    std::size_t first;
    std::size_t last;
};

point_range range_of(std::size_t points, int range) {
    return {points * static_cast<std::size_t>(range) / STATS_RANGES,
            points * static_cast<std::size_t>(range + 1) / STATS_RANGES};
}

void scan_sums(const double* sums, point_range r, double boundary_below, range_result& result) {
    double partial[SUM_LANES] = {};
    std::uint32_t below[SUM_LANES] = {};
    std::size_t p = r.first;
    for (; p + SUM_LANES <= r.last; p += SUM_LANES) {
        for (int lane = 0; lane < SUM_LANES; ++lane) {
            partial[lane] += sums[p + lane];
            below[lane] += sums[p + lane] < boundary_below ? 1u : 0u;
        }
    }
    for (int lane = 0; p < r.last; ++p, ++lane) {
        partial[lane] += sums[p];
        below[lane] += sums[p] < boundary_below ? 1u : 0u;
    }
    result.sum_sq_total = (partial[0] + partial[1]) + (partial[2] + partial[3]);
    result.boundary_points = (below[0] + below[1]) + (below[2] + below[3]);
}

void scan_grains(const frame_store& store, point_range r, grain_volume_table& table, range_result& result) {
    std::uint32_t grain_points = 0;
    // Neighbouring points mostly share a grain, so the table is fed runs,
    // a batch at a time.
    std::int32_t run_ids[RUN_BATCH];
    std::uint32_t run_lengths[RUN_BATCH];
    std::size_t runs = 0;
    for (std::size_t p = r.first; p < r.last;) {
        const frame_store::page_view page = store.page(p / frame_store::PAGE_POINTS);
        const std::size_t page_end = std::min(r.last, page.first_point + page.points);
        for (; p < page_end; ++p) {
            const std::size_t k = p - page.first_point;
            const int count = page.counts[k];
            if (count <= 0) continue;
            const std::size_t at = page.offsets[k];
            // A single entry needs no value: grain interiors skip the values.
            const std::int32_t id = count == 1 ? page.ids[at] : strongest_id(page.values + at, page.ids + at, count);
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
    }
    table.add_runs(run_ids, run_lengths, runs);
    result.grain_points = grain_points;
}

void range_task(void* context, int range) {
    frame_work& work = *static_cast<frame_work*>(context);
    const point_range r = range_of(work.store->points(), range);
    scan_sums(work.sums, r, work.boundary_below, work.ranges[range]);
    grain_volume_table& table = range_tables()[range];
    table.clear();
    scan_grains(*work.store, r, table, work.ranges[range]);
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

frame_grain_stats compute_frame_stats(const frame_store& store, const double* sums, double boundary_below,
                                      grain_volume_table& table) {
    frame_work work;
    work.store = &store;
    work.sums = sums;
    work.boundary_below = boundary_below;
    work.merged = &table;
    worker_pool& pool = shared_pool();
    if (pool.threads() == 1) {
        // Each shard of one table fed in point order lists its grains as
        // the shard by shard merge of the range tables would: no merge.
        table.clear();
        for (int range = 0; range < STATS_RANGES; ++range) {
            const point_range r = range_of(store.points(), range);
            scan_sums(sums, r, boundary_below, work.ranges[range]);
            scan_grains(store, r, table, work.ranges[range]);
        }
    } else {
        pool.run(STATS_RANGES, range_task, &work);
        pool.run(GRAIN_SHARDS, merge_task, &work);
        table.refresh_listing();
    }

    frame_grain_stats stats;
    stats.points = store.points();
    double sum_sq_total = 0.0;
    for (const range_result& range : work.ranges) {
        sum_sq_total += range.sum_sq_total;
        stats.boundary_points += range.boundary_points;
        stats.grain_points += range.grain_points;
    }
    stats.mean_sum_sq = sum_sq_total / static_cast<double>(store.points());
    stats.grains = static_cast<std::uint32_t>(table.grain_count());
    stats.max_volume = table.max_volume();
    if (stats.grains > 0)
        stats.mean_radius =
            grain_radius(static_cast<double>(stats.grain_points) / stats.grains, grid_dimensions(store.grid()));
    return stats;
}

radius_histogram make_radius_histogram(double checkpoint_time, const grain_volume_table& table) {
    radius_histogram histogram;
    histogram.checkpoint_time = checkpoint_time;
    const std::size_t grains = table.grain_count();
    histogram.grains = static_cast<std::uint32_t>(grains);
    if (grains == 0) return histogram;

    double radius_total = 0.0;
    for (std::size_t n = 0; n < grains; ++n) radius_total += sphere_radius(table.grain_volume(n));
    const double mean_radius = radius_total / static_cast<double>(grains);
    const double bins_per_ratio = RADIUS_BINS / RADIUS_RATIO_MAX;
    for (std::size_t n = 0; n < grains; ++n) {
        const double ratio = sphere_radius(table.grain_volume(n)) / mean_radius;
        const int bin = static_cast<int>(ratio * bins_per_ratio);
        if (bin >= 0 && bin < RADIUS_BINS) ++histogram.counts[bin];
    }
    return histogram;
}
