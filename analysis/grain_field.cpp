#include "analysis/grain_field.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

#include "analysis/grain_stats.h"
#include "core/worker_pool.h"

namespace {

// The field of a slab is computed, and its ids collected, in at most this
// many runs of points, at least a page each. Only the set of ids met
// leaves a run, so how a frame is cut changes nothing in the results.
constexpr int FIELD_RANGES = 64;
// The table is summed in at most this many runs of rows, each with its own
// sums for every grain. Fewer when there are many grains, so that those
// sums take at most about one slot per ACCUMULATOR_POINTS points.
constexpr int MAX_TABLE_RANGES = 64;
constexpr std::size_t ACCUMULATOR_POINTS = 16;
// The grains are finished in this many blocks of consecutive ranks.
constexpr int MERGE_BLOCKS = 64;
// Below this mean resultant length the points of a grain are spread evenly
// round a periodic direction and have no mean position along it.
constexpr double MIN_RESULTANT = 1e-9;

constexpr std::uint64_t EMPTY_KEY = ~std::uint64_t{0};
constexpr std::uint64_t HASH_MULTIPLIER = 0x9E3779B97F4A7C15ull;

std::uint64_t id_key(std::int32_t id) { return static_cast<std::uint32_t>(id); }

// Two grains that share a face, the lower id first; never EMPTY_KEY, since
// the two ids differ.
std::uint64_t pair_key(std::int32_t low, std::int32_t high) {
    return std::uint64_t{static_cast<std::uint32_t>(low)} << 32 | static_cast<std::uint32_t>(high);
}
std::int32_t pair_low(std::uint64_t key) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(key >> 32)); }
std::int32_t pair_high(std::uint64_t key) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(key)); }

// An open-addressing table of 64-bit keys with a 32-bit value each. It keeps
// its storage when cleared and allocates only when it grows past the size
// it had.
class key_table {
public:
    key_table() { reset(16); }

    void clear() {
        for (std::uint32_t s : used_) keys_[s] = EMPTY_KEY;
        used_.clear();
    }

    // The value of `key`, inserted with value 0 if it was missing.
    std::uint32_t& insert(std::uint64_t key) {
        std::size_t s = home(key);
        while (keys_[s] != EMPTY_KEY && keys_[s] != key) s = (s + 1) & mask_;
        if (keys_[s] == EMPTY_KEY) {
            if ((used_.size() + 1) * 2 > keys_.size()) {
                grow();
                s = home(key);
                while (keys_[s] != EMPTY_KEY) s = (s + 1) & mask_;
            }
            keys_[s] = key;
            values_[s] = 0;
            used_.push_back(static_cast<std::uint32_t>(s));
        }
        return values_[s];
    }

    // The value of a key that is in the table.
    std::uint32_t& at(std::uint64_t key) {
        std::size_t s = home(key);
        while (keys_[s] != key) s = (s + 1) & mask_;
        return values_[s];
    }
    std::uint32_t at(std::uint64_t key) const {
        std::size_t s = home(key);
        while (keys_[s] != key) s = (s + 1) & mask_;
        return values_[s];
    }

    std::size_t size() const { return used_.size(); }
    std::uint64_t key(std::size_t n) const { return keys_[used_[n]]; }
    std::uint32_t value(std::size_t n) const { return values_[used_[n]]; }

private:
    std::size_t home(std::uint64_t key) const { return static_cast<std::size_t>((key * HASH_MULTIPLIER) >> shift_); }

    void reset(std::size_t slots) {
        keys_.assign(slots, EMPTY_KEY);
        values_.assign(slots, 0);
        mask_ = slots - 1;
        shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots));
    }

    void grow() {
        std::vector<std::uint64_t> old_keys(keys_.size() * 2, EMPTY_KEY);
        std::vector<std::uint32_t> old_values(values_.size() * 2, 0);
        old_keys.swap(keys_);
        old_values.swap(values_);
        mask_ = keys_.size() - 1;
        --shift_;
        for (std::uint32_t& s : used_) {
            std::size_t t = home(old_keys[s]);
            while (keys_[t] != EMPTY_KEY) t = (t + 1) & mask_;
            keys_[t] = old_keys[s];
            values_[t] = old_values[s];
            s = static_cast<std::uint32_t>(t);
        }
    }

    std::vector<std::uint64_t> keys_;
    std::vector<std::uint32_t> values_;
    std::vector<std::uint32_t> used_;  // slots in use, in order of insertion
    std::size_t mask_ = 0;
    unsigned shift_ = 0;
};

// One range's sums for one grain.
struct accumulator {
    std::uint32_t volume;
    std::uint32_t faces;
    double cos_sum[3];  // of the angle 2 pi x / n of each coordinate x along i, j, k
    double sin_sum[3];
};

struct row_span {
    std::size_t first;
    std::size_t last;
};

row_span rows_of(std::size_t rows, int ranges, int range) {
    return {rows * static_cast<std::size_t>(range) / static_cast<std::size_t>(ranges),
            rows * static_cast<std::size_t>(range + 1) / static_cast<std::size_t>(ranges)};
}

// cos and sin of 2 pi x / n for x in [0, n). The quarter points are exact
// and the lower and upper halves mirror each other, so a grain centred on a
// grid point gets that point's coordinate.
void angle_table(int n, std::vector<double>& cosines, std::vector<double>& sines) {
    cosines.resize(static_cast<std::size_t>(n));
    sines.resize(static_cast<std::size_t>(n));
    for (int x = 0; x < n; ++x) {
        double c;
        double s;
        const long quarter = 4L * x;
        if (quarter % n == 0) {
            const long q = quarter / n;
            c = q == 0 ? 1.0 : q == 2 ? -1.0 : 0.0;
            s = q == 1 ? 1.0 : q == 3 ? -1.0 : 0.0;
        } else if (2 * x > n) {
            const double angle = 2.0 * std::numbers::pi * (n - x) / n;
            c = std::cos(angle);
            s = -std::sin(angle);
        } else {
            const double angle = 2.0 * std::numbers::pi * x / n;
            c = std::cos(angle);
            s = std::sin(angle);
        }
        cosines[static_cast<std::size_t>(x)] = c;
        sines[static_cast<std::size_t>(x)] = s;
    }
}

// The circular mean position from the sums of cos and sin over `volume`
// points, in [0, n); NaN when there is none.
double circular_mean(double cos_sum, double sin_sum, std::uint32_t volume, int n) {
    if (std::hypot(cos_sum, sin_sum) < MIN_RESULTANT * volume) return std::numeric_limits<double>::quiet_NaN();
    double angle = std::atan2(sin_sum, cos_sum);
    if (angle < 0.0) angle += 2.0 * std::numbers::pi;
    double position = angle / (2.0 * std::numbers::pi) * n;
    if (position >= n) position -= n;
    return position;
}

}  // namespace

struct grain_field::work {
    key_table range_ids[FIELD_RANGES];
    key_table ranks;  // grain id -> rank in ascending id order
    std::vector<std::int32_t> sorted_ids;

    int table_ranges = 1;
    std::vector<accumulator> sums;  // table_ranges blocks of one accumulator per grain
    key_table range_pairs[MAX_TABLE_RANGES];
    key_table pairs;
    std::vector<std::uint32_t> neighbours;

    grid_size angle_grid{0, 0, 0};
    std::vector<double> cosines[3];
    std::vector<double> sines[3];
};

grain_field::grain_field() : work_(std::make_unique<work>()) {}
grain_field::~grain_field() = default;

namespace {

struct field_job {
    const frame_store* store;
    std::size_t first;  // the slab's points
    std::size_t count;
    int ranges;
    std::size_t out_first;  // the point whose grain goes to grain_id[0] and entries[0]
    std::int32_t* grain_id;
    std::uint8_t* entries;
    key_table* range_ids;  // null: the ids are not collected
};

// Task of the field: the grain and entry count of each point of one range
// of the slab, and the distinct ids met there.
void field_task(void* context, int range) {
    const field_job& job = *static_cast<const field_job*>(context);
    const frame_store& store = *job.store;
    const std::size_t ranges = static_cast<std::size_t>(job.ranges);
    const std::size_t first = job.first + job.count * static_cast<std::size_t>(range) / ranges;
    const std::size_t last = job.first + job.count * static_cast<std::size_t>(range + 1) / ranges;
    key_table* const ids = job.range_ids != nullptr ? &job.range_ids[range] : nullptr;
    if (ids != nullptr) ids->clear();
    std::int32_t* const grain_id = job.grain_id;
    std::uint8_t* const entries = job.entries;
    bool have_last = false;
    std::int32_t last_id = 0;
    frame_store::page_view page{};
    std::size_t page_end = 0;  // no page yet
    for (std::size_t p = first; p < last; ++p) {
        if (p >= page_end || p < page.first_point) {
            page = store.page(p / frame_store::PAGE_POINTS);
            page_end = page.first_point + page.points;
        }
        const std::size_t k = p - page.first_point;
        const std::int32_t count = page.counts[k];  // at most MAX_ENTRIES; 0 or below: none
        if (count <= 0) {
            grain_id[p - job.out_first] = -1;
            entries[p - job.out_first] = 0;
            continue;
        }
        const std::int32_t* const entry_ids = page.ids + page.offsets[k];
        const double* const entry_values = page.values + page.offsets[k];
        std::int32_t best_id = entry_ids[0];
        double best_value = entry_values[0];
        for (int slot = 1; slot < count; ++slot) {
            const double v = entry_values[slot];
            if (v > best_value) {
                best_value = v;
                best_id = entry_ids[slot];
            }
        }
        grain_id[p - job.out_first] = best_id;
        entries[p - job.out_first] = static_cast<std::uint8_t>(count);
        if (ids != nullptr && (!have_last || best_id != last_id)) {
            ids->insert(id_key(best_id));
            last_id = best_id;
            have_last = true;
        }
    }
}

struct table_job {
    grid_size grid;
    const std::int32_t* grain_id;
    const std::uint8_t* entries;
    const key_table* ranks;
    std::size_t grains;
    int ranges;
    accumulator* sums;
    key_table* range_pairs;
    const std::vector<double>* cosines;
    const std::vector<double>* sines;
};

// Task of the table: one range's sums for every grain and the pairs of
// grains that share a face there, with their faces. Each face is seen from
// both its points, and each point counts the faces of its own grain, so a
// range writes only its own sums; a pair's faces are counted from the side
// of the lower id.
void table_task(void* context, int range) {
    const table_job& job = *static_cast<const table_job*>(context);
    const int nx = job.grid.nx;
    const int ny = job.grid.ny;
    const int nz = job.grid.nz;
    accumulator* sums = job.sums + static_cast<std::size_t>(range) * job.grains;
    std::fill(sums, sums + job.grains, accumulator{});
    key_table& pairs = job.range_pairs[range];
    pairs.clear();
    const double* cos_k = job.cosines[2].data();
    const double* sin_k = job.sines[2].data();

    const row_span rows = rows_of(static_cast<std::size_t>(nx) * ny, job.ranges, range);
    std::int32_t last_id = 0;
    std::uint32_t last_rank = 0;
    bool have_last = false;
    // Faces of one pair met one after another are added up before they go
    // into the table.
    std::uint64_t last_pair = EMPTY_KEY;
    std::uint32_t pending_faces = 0;
    for (std::size_t row = rows.first; row < rows.last; ++row) {
        const int i = static_cast<int>(row / static_cast<std::size_t>(ny));
        const int j = static_cast<int>(row % static_cast<std::size_t>(ny));
        auto row_start = [&](int ri, int rj) {
            return (static_cast<std::size_t>(ri) * static_cast<std::size_t>(ny) + static_cast<std::size_t>(rj)) *
                   static_cast<std::size_t>(nz);
        };
        const std::size_t here = row_start(i, j);
        const std::size_t across[4] = {row_start(i == 0 ? nx - 1 : i - 1, j), row_start(i + 1 == nx ? 0 : i + 1, j),
                                       row_start(i, j == 0 ? ny - 1 : j - 1), row_start(i, j + 1 == ny ? 0 : j + 1)};
        const double cos_i = job.cosines[0][static_cast<std::size_t>(i)];
        const double sin_i = job.sines[0][static_cast<std::size_t>(i)];
        const double cos_j = job.cosines[1][static_cast<std::size_t>(j)];
        const double sin_j = job.sines[1][static_cast<std::size_t>(j)];
        const std::int32_t* ids = job.grain_id + here;
        const std::uint8_t* ents = job.entries + here;
        for (int k = 0; k < nz; ++k) {
            if (ents[k] == 0) continue;
            const std::int32_t id = ids[k];
            if (!have_last || id != last_id) {
                last_rank = job.ranks->at(id_key(id));
                last_id = id;
                have_last = true;
            }
            accumulator& grain = sums[last_rank];
            ++grain.volume;
            grain.cos_sum[0] += cos_i;
            grain.sin_sum[0] += sin_i;
            grain.cos_sum[1] += cos_j;
            grain.sin_sum[1] += sin_j;
            grain.cos_sum[2] += cos_k[k];
            grain.sin_sum[2] += sin_k[k];

            const std::size_t at = static_cast<std::size_t>(k);
            const std::size_t neighbour[6] = {here + static_cast<std::size_t>(k == 0 ? nz - 1 : k - 1),
                                              here + static_cast<std::size_t>(k + 1 == nz ? 0 : k + 1),
                                              across[0] + at,
                                              across[1] + at,
                                              across[2] + at,
                                              across[3] + at};
            std::uint32_t faces = 0;
            for (std::size_t q : neighbour) {
                const std::int32_t other = job.grain_id[q];
                if (job.entries[q] == 0 || other == id) continue;
                ++faces;
                if (id < other) {
                    const std::uint64_t key = pair_key(id, other);
                    if (key != last_pair) {
                        if (pending_faces > 0) pairs.insert(last_pair) += pending_faces;
                        last_pair = key;
                        pending_faces = 0;
                    }
                    ++pending_faces;
                }
            }
            grain.faces += faces;
        }
    }
    if (pending_faces > 0) pairs.insert(last_pair) += pending_faces;
}

struct merge_job {
    const accumulator* sums;
    std::size_t grains;
    int ranges;
    grid_size grid;
    const std::int32_t* sorted_ids;
    const std::uint32_t* neighbours;
    grain_row* rows;
};

// Each grain's sums added up in range order.
void merge_task(void* context, int block) {
    const merge_job& job = *static_cast<const merge_job*>(context);
    const std::size_t first = job.grains * static_cast<std::size_t>(block) / MERGE_BLOCKS;
    const std::size_t last = job.grains * static_cast<std::size_t>(block + 1) / MERGE_BLOCKS;
    const int extent[3] = {job.grid.nx, job.grid.ny, job.grid.nz};
    for (std::size_t g = first; g < last; ++g) {
        accumulator total = job.sums[g];
        for (int r = 1; r < job.ranges; ++r) {
            const accumulator& part = job.sums[static_cast<std::size_t>(r) * job.grains + g];
            total.volume += part.volume;
            total.faces += part.faces;
            for (int d = 0; d < 3; ++d) {
                total.cos_sum[d] += part.cos_sum[d];
                total.sin_sum[d] += part.sin_sum[d];
            }
        }
        grain_row& row = job.rows[g];
        row.id = job.sorted_ids[g];
        row.volume = total.volume;
        row.radius = grain_radius(total.volume, grid_dimensions(job.grid));
        for (int d = 0; d < 3; ++d)
            row.centroid[d] = circular_mean(total.cos_sum[d], total.sin_sum[d], total.volume, extent[d]);
        row.neighbours = job.neighbours[g];
        row.boundary_faces = total.faces;
    }
}

}  // namespace

void grain_field::compute(const frame_store& store) {
    begin_frame(store.grid());
    add_slab(store, 0, store.points());
    end_frame();
}

void grain_field::begin_frame(const grid_size& grid) {
    grid_ = grid;
    const std::size_t points = grid.points();
    grain_id_.resize(points);
    entries_.resize(points);
    work_->ranks.clear();
}

void grain_field::add_slab(const frame_store& store) { add_slab(store, store.first_held(), store.held()); }

void grain_field::add_slab(const frame_store& store, std::size_t first, std::size_t count) {
    if (count == 0) return;
    work& w = *work_;
    const int ranges = static_cast<int>(std::clamp<std::size_t>(count / frame_store::PAGE_POINTS, 1, FIELD_RANGES));
    field_job fields{&store, first, count, ranges, 0, grain_id_.data(), entries_.data(), w.range_ids};
    shared_pool().run(ranges, field_task, &fields);
    // The slab's ids join the frame's; the table of ranks is kept small by
    // taking them in after every slab rather than once at the end.
    for (int r = 0; r < ranges; ++r) {
        const key_table& ids = w.range_ids[r];
        for (std::size_t n = 0; n < ids.size(); ++n) w.ranks.insert(ids.key(n));
    }
}

void grain_field::end_frame() {
    collect_ids();
    build_table();
}

// The distinct ids of the frame, ranked in ascending order.
void grain_field::collect_ids() {
    work& w = *work_;
    w.sorted_ids.resize(w.ranks.size());
    for (std::size_t n = 0; n < w.ranks.size(); ++n)
        w.sorted_ids[n] = static_cast<std::int32_t>(static_cast<std::uint32_t>(w.ranks.key(n)));
    std::sort(w.sorted_ids.begin(), w.sorted_ids.end());
    for (std::size_t g = 0; g < w.sorted_ids.size(); ++g)
        w.ranks.at(id_key(w.sorted_ids[g])) = static_cast<std::uint32_t>(g);
}

void grain_field::build_table() {
    work& w = *work_;
    const std::size_t grains = w.sorted_ids.size();
    rows_.resize(grains);
    w.pairs.clear();
    if (grains == 0) return;

    if (!(w.angle_grid == grid_)) {
        angle_table(grid_.nx, w.cosines[0], w.sines[0]);
        angle_table(grid_.ny, w.cosines[1], w.sines[1]);
        angle_table(grid_.nz, w.cosines[2], w.sines[2]);
        w.angle_grid = grid_;
    }

    const std::size_t rows = static_cast<std::size_t>(grid_.nx) * static_cast<std::size_t>(grid_.ny);
    const std::size_t by_size = grid_.points() / (ACCUMULATOR_POINTS * grains);
    w.table_ranges = static_cast<int>(std::clamp<std::size_t>(std::min(by_size, rows), 1, MAX_TABLE_RANGES));
    w.sums.resize(static_cast<std::size_t>(w.table_ranges) * grains);

    table_job table{grid_,          grain_id_.data(), entries_.data(), &w.ranks,  grains,
                    w.table_ranges, w.sums.data(),    w.range_pairs,   w.cosines, w.sines};
    shared_pool().run(w.table_ranges, table_task, &table);

    for (int r = 0; r < w.table_ranges; ++r) {
        const key_table& part = w.range_pairs[r];
        for (std::size_t n = 0; n < part.size(); ++n) w.pairs.insert(part.key(n)) += part.value(n);
    }
    w.neighbours.assign(grains, 0);
    for (std::size_t n = 0; n < w.pairs.size(); ++n) {
        const std::uint64_t key = w.pairs.key(n);
        ++w.neighbours[w.ranks.at(id_key(pair_low(key)))];
        ++w.neighbours[w.ranks.at(id_key(pair_high(key)))];
    }

    merge_job merge{w.sums.data(),       grains,      w.table_ranges, grid_, w.sorted_ids.data(),
                    w.neighbours.data(), rows_.data()};
    shared_pool().run(MERGE_BLOCKS, merge_task, &merge);
}

namespace {

// The pairs of tables of faces per pair, ascending by the lower id, then
// the higher.
void sorted_boundaries(const key_table* tables, int count, std::vector<grain_boundary>& out) {
    out.clear();
    std::size_t pairs = 0;
    for (int t = 0; t < count; ++t) pairs += tables[t].size();
    out.reserve(pairs);
    for (int t = 0; t < count; ++t)
        for (std::size_t n = 0; n < tables[t].size(); ++n) {
            const std::uint64_t key = tables[t].key(n);
            out.push_back(grain_boundary{pair_low(key), pair_high(key), tables[t].value(n)});
        }
    std::sort(out.begin(), out.end(), [](const grain_boundary& a, const grain_boundary& b) {
        return a.low != b.low ? a.low < b.low : a.high < b.high;
    });
}

}  // namespace

void grain_field::boundaries(std::vector<grain_boundary>& out) const { sorted_boundaries(&work_->pairs, 1, out); }

// ---------------------------------------------------------------------------
// The counts of a frame's grains, plane after plane

namespace {

// A slab's points are counted in at most this many runs of rows, and in
// no more than a few per thread: every run's counts are merged into the
// frame's, and counts come out the same however they were cut.
constexpr int COUNT_RANGES = 64;
constexpr int COUNT_RANGES_PER_THREAD = 4;

int count_ranges(std::size_t rows) {
    const int threads = shared_pool().threads();
    // One thread counts straight into the frame's tables.
    if (threads == 1) return 1;
    const std::size_t most =
        std::min<std::size_t>(COUNT_RANGES, static_cast<std::size_t>(threads) * COUNT_RANGES_PER_THREAD);
    return static_cast<int>(std::clamp<std::size_t>(rows, 1, most));
}

// Every table of counts is split by key into this many shards, so that the
// runs' counts are merged into the frame's one shard per task.
constexpr int COUNT_SHARDS = 32;
constexpr unsigned SHARD_BITS = 5;
static_assert(COUNT_SHARDS == 1 << SHARD_BITS);
// A hash apart from the tables' own, whose top bits place a key in its
// shard's table.
constexpr std::uint64_t SHARD_MULTIPLIER = 0xD6E8FEB86659FD93ull;

std::size_t shard_of(std::uint64_t key) {
    return static_cast<std::size_t>(((key ^ (key >> 29)) * SHARD_MULTIPLIER) >> (64 - SHARD_BITS));
}

struct sharded_table {
    key_table shards[COUNT_SHARDS];

    void clear() {
        for (key_table& t : shards) t.clear();
    }
    std::uint32_t& insert(std::uint64_t key) { return shards[shard_of(key)].insert(key); }
    std::uint32_t& at(std::uint64_t key) { return shards[shard_of(key)].at(key); }
    std::size_t size() const {
        std::size_t n = 0;
        for (const key_table& t : shards) n += t.size();
        return n;
    }
};

// What the counts keep per grain and per pair.
enum count_kind { VOLUMES, FACES, PAIRS, COUNT_KINDS };

struct count_job {
    int ny;
    int nz;
    std::size_t rows;  // of the points below
    int ranges;
    const std::int32_t* grain_id;  // the slab's points, or the frame's first plane
    const std::uint8_t* entries;
    // The plane before those points; null for the frame's first plane.
    const std::int32_t* before_id;
    const std::uint8_t* before_entries;
    bool wrap_only;  // only the faces with the plane before: the last plane's with the first
    // Each range's tables, cleared first; or, for one range, the frame's,
    // added to.
    sharded_table (*range_counts)[COUNT_KINDS];
    bool into_totals;
};

// Task of the counts: one range of rows' volumes, each point's faces with
// the points beside it in its plane (as the table counts them, from each
// side) and both sides of its face with the plane before. A pair's faces
// are counted once, from the side of the lower id.
void count_task(void* context, int range) {
    const count_job& job = *static_cast<const count_job*>(context);
    const std::size_t ny = static_cast<std::size_t>(job.ny);
    const std::size_t nz = static_cast<std::size_t>(job.nz);
    const std::size_t plane = ny * nz;
    sharded_table& volumes = job.range_counts[range][VOLUMES];
    sharded_table& faces_of = job.range_counts[range][FACES];
    sharded_table& pairs = job.range_counts[range][PAIRS];
    if (!job.into_totals) {
        volumes.clear();
        faces_of.clear();
        pairs.clear();
    }
    const std::int32_t* const ids = job.grain_id;
    const std::uint8_t* const ents = job.entries;

    // The grain of the points met last, with their volume and faces.
    bool have_run = false;
    std::int32_t run_id = 0;
    std::uint32_t run_volume = 0;
    std::uint32_t run_faces = 0;
    auto end_run = [&] {
        if (run_volume > 0) volumes.insert(id_key(run_id)) += run_volume;
        if (run_faces > 0) faces_of.insert(id_key(run_id)) += run_faces;
        run_volume = 0;
        run_faces = 0;
    };
    std::uint64_t last_pair = EMPTY_KEY;
    std::uint32_t pending_faces = 0;
    auto add_pair_face = [&](std::int32_t low, std::int32_t high) {
        const std::uint64_t key = pair_key(low, high);
        if (key != last_pair) {
            if (pending_faces > 0) pairs.insert(last_pair) += pending_faces;
            last_pair = key;
            pending_faces = 0;
        }
        ++pending_faces;
    };

    const row_span rows = rows_of(job.rows, job.ranges, range);
    for (std::size_t row = rows.first; row < rows.last; ++row) {
        const std::size_t local_plane = row / ny;
        const std::size_t j = row % ny;
        const std::size_t plane_start = local_plane * plane;
        const std::size_t here = plane_start + j * nz;
        const std::size_t before_j = plane_start + (j == 0 ? ny - 1 : j - 1) * nz;
        const std::size_t after_j = plane_start + (j + 1 == ny ? 0 : j + 1) * nz;
        const std::int32_t* before_ids = nullptr;
        const std::uint8_t* before_ents = nullptr;
        if (local_plane > 0) {
            before_ids = ids + (here - plane);
            before_ents = ents + (here - plane);
        } else if (job.before_id != nullptr) {
            before_ids = job.before_id + j * nz;
            before_ents = job.before_entries + j * nz;
        }
        for (std::size_t k = 0; k < nz; ++k) {
            if (ents[here + k] == 0) continue;
            const std::int32_t id = ids[here + k];
            if (!have_run || id != run_id) {
                end_run();
                run_id = id;
                have_run = true;
            }
            std::uint32_t faces = 0;
            if (!job.wrap_only) {
                ++run_volume;
                const std::size_t neighbour[4] = {here + (k == 0 ? nz - 1 : k - 1), here + (k + 1 == nz ? 0 : k + 1),
                                                  before_j + k, after_j + k};
                for (std::size_t q : neighbour) {
                    const std::int32_t other = ids[q];
                    if (ents[q] == 0 || other == id) continue;
                    ++faces;
                    if (id < other) add_pair_face(id, other);
                }
            }
            if (before_ids != nullptr && before_ents[k] != 0 && before_ids[k] != id) {
                const std::int32_t other = before_ids[k];
                ++faces;  // this point's face towards the plane before
                ++faces_of.insert(id_key(other));  // and that point's face towards this one
                add_pair_face(std::min(id, other), std::max(id, other));
            }
            run_faces += faces;
        }
    }
    end_run();
    if (pending_faces > 0) pairs.insert(last_pair) += pending_faces;
}

struct count_merge_job {
    int ranges;
    const sharded_table (*range_counts)[COUNT_KINDS];
    sharded_table* totals;  // COUNT_KINDS of them
};

// The runs' counts of one shard added to the frame's.
void count_merge_task(void* context, int shard) {
    const count_merge_job& job = *static_cast<const count_merge_job*>(context);
    for (int kind = 0; kind < COUNT_KINDS; ++kind) {
        key_table& total = job.totals[kind].shards[shard];
        for (int r = 0; r < job.ranges; ++r) {
            const key_table& part = job.range_counts[r][kind].shards[shard];
            for (std::size_t n = 0; n < part.size(); ++n) total.insert(part.key(n)) += part.value(n);
        }
    }
}

struct count_rows_job {
    const std::int32_t* sorted_ids;
    std::size_t grains;
    int dimensions;
    sharded_table* totals;
    grain_row* rows;
};

// The rows of one block of ranks: volume, radius and boundary faces, and
// each grain's rank left in place of its volume for the neighbours.
void count_rows_task(void* context, int block) {
    const count_rows_job& job = *static_cast<const count_rows_job*>(context);
    const std::size_t first = job.grains * static_cast<std::size_t>(block) / MERGE_BLOCKS;
    const std::size_t last = job.grains * static_cast<std::size_t>(block + 1) / MERGE_BLOCKS;
    const double no_centroid = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t g = first; g < last; ++g) {
        const std::int32_t id = job.sorted_ids[g];
        std::uint32_t& volume_then_rank = job.totals[VOLUMES].at(id_key(id));
        grain_row& row = job.rows[g];
        row.id = id;
        row.volume = volume_then_rank;
        row.radius = grain_radius(row.volume, job.dimensions);
        row.centroid[0] = row.centroid[1] = row.centroid[2] = no_centroid;
        row.neighbours = 0;
        row.boundary_faces = 0;
        volume_then_rank = static_cast<std::uint32_t>(g);
    }
}

}  // namespace

struct grain_counts::work {
    sharded_table range_counts[COUNT_RANGES][COUNT_KINDS];
    // The frame's: grain id -> volume (at the frame's end -> rank), grain
    // id -> boundary faces, pair of grains -> faces.
    sharded_table totals[COUNT_KINDS];
    std::vector<std::int32_t> sorted_ids;

    // The grain and entry count of each point of the slab, of the plane
    // before it and of the frame's first plane.
    std::vector<std::int32_t> slab_id;
    std::vector<std::uint8_t> slab_entries;
    std::vector<std::int32_t> before_id;
    std::vector<std::uint8_t> before_entries;
    std::vector<std::int32_t> first_id;
    std::vector<std::uint8_t> first_entries;

    // Counts the points of `job` into the frame's tables.
    void count(count_job& job) {
        job.into_totals = job.ranges == 1;
        job.range_counts = job.into_totals ? &totals : range_counts;
        shared_pool().run(job.ranges, count_task, &job);
        if (job.into_totals) return;
        count_merge_job merge{job.ranges, range_counts, totals};
        shared_pool().run(COUNT_SHARDS, count_merge_task, &merge);
    }
};

grain_counts::grain_counts() : work_(std::make_unique<work>()) {}
grain_counts::~grain_counts() = default;

void grain_counts::compute(const frame_store& store) {
    begin_frame(store.grid());
    add_slab(store, 0, store.points());
    end_frame();
}

void grain_counts::begin_frame(const grid_size& grid) {
    work& w = *work_;
    grid_ = grid;
    for (sharded_table& t : w.totals) t.clear();
    const std::size_t plane = static_cast<std::size_t>(grid.ny) * static_cast<std::size_t>(grid.nz);
    w.before_id.resize(plane);
    w.before_entries.resize(plane);
    w.first_id.resize(plane);
    w.first_entries.resize(plane);
}

void grain_counts::add_slab(const frame_store& store) { add_slab(store, store.first_held(), store.held()); }

void grain_counts::add_slab(const frame_store& store, std::size_t first, std::size_t count) {
    work& w = *work_;
    const std::size_t plane = static_cast<std::size_t>(grid_.ny) * static_cast<std::size_t>(grid_.nz);
    if (count == 0 || plane == 0) return;
    if (w.slab_id.size() < count) {
        w.slab_id.resize(count);
        w.slab_entries.resize(count);
    }
    const int field_ranges =
        static_cast<int>(std::clamp<std::size_t>(count / frame_store::PAGE_POINTS, 1, FIELD_RANGES));
    field_job fields{&store, first, count, field_ranges, first, w.slab_id.data(), w.slab_entries.data(), nullptr};
    shared_pool().run(field_ranges, field_task, &fields);

    const std::size_t rows = count / static_cast<std::size_t>(grid_.nz);
    const int ranges = count_ranges(rows);
    const bool first_plane = first == 0;
    count_job counts{grid_.ny,
                     grid_.nz,
                     rows,
                     ranges,
                     w.slab_id.data(),
                     w.slab_entries.data(),
                     first_plane ? nullptr : w.before_id.data(),
                     first_plane ? nullptr : w.before_entries.data(),
                     false,
                     nullptr,
                     false};
    w.count(counts);

    // The planes the next slabs and the frame's end look back on.
    if (first_plane) {
        std::copy(w.slab_id.begin(), w.slab_id.begin() + static_cast<std::ptrdiff_t>(plane), w.first_id.begin());
        std::copy(w.slab_entries.begin(), w.slab_entries.begin() + static_cast<std::ptrdiff_t>(plane),
                  w.first_entries.begin());
    }
    const std::ptrdiff_t last_plane = static_cast<std::ptrdiff_t>(count - plane);
    std::copy(w.slab_id.begin() + last_plane, w.slab_id.begin() + last_plane + static_cast<std::ptrdiff_t>(plane),
              w.before_id.begin());
    std::copy(w.slab_entries.begin() + last_plane,
              w.slab_entries.begin() + last_plane + static_cast<std::ptrdiff_t>(plane), w.before_entries.begin());
}

void grain_counts::end_frame() {
    work& w = *work_;
    // The faces between the last plane and the first (on one plane, the
    // plane and itself, which share none).
    if (grid_.points() > 0) {
        const int ranges = count_ranges(static_cast<std::size_t>(grid_.ny));
        count_job wrap{grid_.ny,
                       grid_.nz,
                       static_cast<std::size_t>(grid_.ny),
                       ranges,
                       w.first_id.data(),
                       w.first_entries.data(),
                       w.before_id.data(),
                       w.before_entries.data(),
                       true,
                       nullptr,
                       false};
        w.count(wrap);
    }

    sharded_table& volumes = w.totals[VOLUMES];
    w.sorted_ids.clear();
    w.sorted_ids.reserve(volumes.size());
    for (const key_table& shard : volumes.shards)
        for (std::size_t n = 0; n < shard.size(); ++n)
            w.sorted_ids.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(shard.key(n))));
    std::sort(w.sorted_ids.begin(), w.sorted_ids.end());
    const std::size_t grains = w.sorted_ids.size();
    rows_.resize(grains);
    count_rows_job rows{w.sorted_ids.data(), grains, grid_dimensions(grid_), w.totals, rows_.data()};
    shared_pool().run(MERGE_BLOCKS, count_rows_task, &rows);

    for (const key_table& shard : w.totals[FACES].shards)
        for (std::size_t n = 0; n < shard.size(); ++n) rows_[volumes.at(shard.key(n))].boundary_faces = shard.value(n);
    for (const key_table& shard : w.totals[PAIRS].shards)
        for (std::size_t n = 0; n < shard.size(); ++n) {
            const std::uint64_t key = shard.key(n);
            ++rows_[volumes.at(id_key(pair_low(key)))].neighbours;
            ++rows_[volumes.at(id_key(pair_high(key)))].neighbours;
        }
}

void grain_counts::boundaries(std::vector<grain_boundary>& out) const {
    sorted_boundaries(work_->totals[PAIRS].shards, COUNT_SHARDS, out);
}

// ---------------------------------------------------------------------------
// What the table gives the statistics

void select_grains(const std::vector<grain_row>& grains, std::uint32_t min_volume, std::vector<grain_row>& kept) {
    kept.clear();
    for (const grain_row& g : grains)
        if (g.volume >= min_volume) kept.push_back(g);
}

// A sum of many terms with the rounding error of each addition carried
// along (Neumaier), so that a mean over hundreds of thousands of grains is
// right to the last bit or two rather than drifting with the count.
class compensated_sum {
public:
    void add(double x) {
        const double t = sum_ + x;
        compensation_ += std::fabs(sum_) >= std::fabs(x) ? (sum_ - t) + x : (x - t) + sum_;
        sum_ = t;
    }
    double value() const { return sum_ + compensation_; }

private:
    double sum_ = 0.0;
    double compensation_ = 0.0;
};

void add_size_stats(const std::vector<grain_row>& grains, std::uint32_t min_volume, frame_grain_stats& stats) {
    std::uint32_t count = 0;
    compensated_sum radius_sum;
    double neighbour_total = 0.0;  // integers: exact
    for (const grain_row& g : grains) {
        if (g.volume < min_volume) continue;
        ++count;
        radius_sum.add(g.radius);
        neighbour_total += g.neighbours;
    }
    const double radius_total = radius_sum.value();
    stats.sized_grains = count;
    stats.mean_grain_radius = 0.0;
    stats.radius_std = 0.0;
    stats.mean_neighbours = 0.0;
    if (count == 0) return;
    const double mean = radius_total / count;
    compensated_sum squares;
    for (const grain_row& g : grains)
        if (g.volume >= min_volume) squares.add((g.radius - mean) * (g.radius - mean));
    stats.mean_grain_radius = mean;
    stats.radius_std = std::sqrt(squares.value() / count);
    stats.mean_neighbours = neighbour_total / count;
}

radius_histogram make_radius_histogram(double checkpoint_time, const std::vector<grain_row>& grains,
                                       std::uint32_t min_volume) {
    radius_histogram histogram;
    histogram.checkpoint_time = checkpoint_time;
    compensated_sum radius_total;
    for (const grain_row& g : grains) {
        if (g.volume < min_volume) continue;
        ++histogram.grains;
        radius_total.add(g.radius);
    }
    if (histogram.grains == 0) return histogram;
    const double mean_radius = radius_total.value() / histogram.grains;
    const double bins_per_ratio = RADIUS_BINS / RADIUS_RATIO_MAX;
    for (const grain_row& g : grains) {
        if (g.volume < min_volume) continue;
        const int bin = static_cast<int>(g.radius / mean_radius * bins_per_ratio);
        if (bin >= 0 && bin < RADIUS_BINS) ++histogram.counts[bin];
    }
    return histogram;
}

void add_volume_rates(const std::vector<grain_row>& first, double t1, const std::vector<grain_row>& second, double t2,
                      std::uint32_t min_volume, std::vector<neighbour_rate>& rates, double measure_factor) {
    const double dt = t2 - t1;
    if (!(dt > 0.0) || !std::isfinite(dt)) return;
    auto later = second.begin();
    for (const grain_row& g : first) {
        if (g.volume < min_volume) continue;
        while (later != second.end() && later->id < g.id) ++later;
        if (later == second.end()) break;
        if (later->id != g.id) continue;
        if (rates.size() <= g.neighbours) rates.resize(g.neighbours + 1);
        neighbour_rate& rate = rates[g.neighbours];
        const double change =
            (static_cast<double>(later->volume) - static_cast<double>(g.volume)) * measure_factor / dt;
        ++rate.samples;
        rate.rate_sum += change;
        rate.rate_square_sum += change * change;
    }
}

face_histogram make_face_histogram(double checkpoint_time, const std::vector<grain_row>& grains,
                                   std::uint32_t min_volume) {
    face_histogram histogram;
    histogram.checkpoint_time = checkpoint_time;
    for (const grain_row& g : grains) {
        if (g.volume < min_volume) continue;
        ++histogram.grains;
        if (histogram.counts.size() <= g.neighbours) histogram.counts.resize(g.neighbours + 1);
        ++histogram.counts[g.neighbours];
    }
    return histogram;
}

void grain_lifetimes::clear() {
    index_.clear();
    rows_.clear();
    last_frame_ = 0;
}

void grain_lifetimes::add_frame(std::uint64_t frame_number, double time, const std::vector<grain_row>& grains) {
    last_frame_ = frame_number;
    for (const grain_row& g : grains) {
        const auto [at, added] = index_.try_emplace(g.id, rows_.size());
        if (added) rows_.push_back(grain_lifetime{g.id, frame_number, time, frame_number, time, 0, 0, 0});
        grain_lifetime& life = rows_[at->second];
        life.last_frame = frame_number;
        life.last_time = time;
        life.largest_volume = std::max(life.largest_volume, g.volume);
        life.last_volume = g.volume;
        life.last_neighbours = g.neighbours;
    }
}

void grain_lifetimes::lifetimes(std::vector<grain_lifetime>& out) const {
    out = rows_;
    std::sort(out.begin(), out.end(), [](const grain_lifetime& a, const grain_lifetime& b) { return a.id < b.id; });
}
