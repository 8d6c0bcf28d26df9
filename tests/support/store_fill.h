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
    int slot = 1;
    for (const entry& e : entries) store.set_entry(p, slot++, e.first, e.second);
    store.set_count(p, static_cast<std::int32_t>(entries.size()));
}

// Point p's entries, values only (ids 0).
inline void set_values(frame_store& store, std::size_t p, const std::vector<double>& values) {
    std::vector<entry> entries;
    for (double v : values) entries.emplace_back(0, v);
    set_point(store, p, entries);
}

// A count that is not a list of entries (negative counts read as none).
inline void set_raw_count(frame_store& store, std::size_t p, std::int32_t count) { store.set_count(p, count); }

// Every point without entries.
inline void clear_store(frame_store& store) {
    for (std::size_t p = 0; p < store.points(); ++p) store.set_count(p, 0);
    store.frame_time = 0.0;
}

}  // namespace test_support
