// Filling a frame store by hand in tests: the one place that knows how a
// test writes entries into the store.
#pragma once

#include "core/frame_store.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace test_support {

using entry = std::pair<std::int32_t, double>;

// Gives point p exactly these entries (slots 1 ... size).
inline void set_point(frame_store& store, std::size_t p, const std::vector<entry>& entries) {
    std::vector<std::int32_t> ids;
    std::vector<double> values;
    for (const entry& e : entries) {
        ids.push_back(e.first);
        values.push_back(e.second);
    }
    store.assign(p, static_cast<std::int32_t>(entries.size()), ids.data(), values.data());
}

// Point p's entries, values only (ids 0).
inline void set_values(frame_store& store, std::size_t p, const std::vector<double>& values) {
    std::vector<entry> entries;
    for (double v : values) entries.emplace_back(0, v);
    set_point(store, p, entries);
}

// A count that is not a list of entries (negative counts read as none): the
// point keeps its first entries up to the count, and slots it did not have
// get id 0 and value 0.0.
inline void set_raw_count(frame_store& store, std::size_t p, std::int32_t count) {
    std::vector<std::int32_t> ids;
    std::vector<double> values;
    const std::int32_t had = store.count(p);
    for (int l = 1; l <= count && l <= MAX_ENTRIES; ++l) {
        ids.push_back(l <= had ? store.id(p, l) : 0);
        values.push_back(l <= had ? store.value(p, l) : 0.0);
    }
    store.assign(p, count, ids.data(), values.data());
}

// Every point without entries.
inline void clear_store(frame_store& store) { store.clear(); }

// Makes `slab` hold the `count` points of `whole` from `first` on, as a
// frame read slab after slab would leave them (time included).
inline void copy_slab(const frame_store& whole, frame_store& slab, std::size_t first, std::size_t count) {
    slab.hold(first, count);
    slab.clear();
    slab.frame_time = whole.frame_time;
    std::vector<std::int32_t> ids;
    std::vector<double> values;
    for (std::size_t p = first; p < first + count; ++p) {
        const std::int32_t n = whole.count(p);
        ids.clear();
        values.clear();
        for (int l = 1; l <= n && l <= whole.max_entries(); ++l) {
            ids.push_back(whole.id(p, l));
            values.push_back(whole.value(p, l));
        }
        slab.assign(p, n, ids.data(), values.data());
    }
}

// Writes every point of a new frame in point order: entries(i, j, k, add)
// calls add(id, value) once per entry of point (i, j, k), and the point's
// count is the number of entries added.
template <class Entries>
void fill_in_order(frame_store& store, Entries&& entries) {
    const grid_size g = store.grid();
    store.begin_frame();
    frame_store::writer w(store);
    for (int i = 0; i < g.nx; ++i)
        for (int j = 0; j < g.ny; ++j)
            for (int k = 0; k < g.nz; ++k) {
                const std::size_t p = g.point(i, j, k);
                w.begin_point(p);
                int count = 0;
                entries(i, j, k, [&](std::int32_t id, double value) { w.add_entry(++count, id, value); });
                w.end_point(p, count);
            }
}

}  // namespace test_support
