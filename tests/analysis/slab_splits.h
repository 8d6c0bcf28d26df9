// Ways of cutting a frame's points into slabs of consecutive points, for
// the tests that feed a frame slab by slab and expect the whole frame's
// results.
#pragma once

#include <cstddef>
#include <random>
#include <vector>

namespace test_support {

// Each slab's end, ascending; the last is the frame's point count.
using slab_split = std::vector<std::size_t>;

// The cuts at multiples of `unit` below `points`: every way of making them
// when there are at most `most` ways, else the whole frame, the finest cut
// and most - 2 drawn at random.
inline std::vector<slab_split> slab_splits(std::size_t points, std::size_t unit, std::size_t most,
                                           std::mt19937& rng) {
    std::vector<std::size_t> cuts;
    for (std::size_t c = unit; c < points; c += unit) cuts.push_back(c);
    auto split_of = [&](auto&& taken) {
        slab_split split;
        for (std::size_t n = 0; n < cuts.size(); ++n)
            if (taken(n)) split.push_back(cuts[n]);
        split.push_back(points);
        return split;
    };
    std::vector<slab_split> splits;
    if (cuts.size() < 63 && (std::size_t{1} << cuts.size()) <= most) {
        for (std::size_t mask = 0; mask < (std::size_t{1} << cuts.size()); ++mask)
            splits.push_back(split_of([&](std::size_t n) { return (mask >> n & 1) != 0; }));
        return splits;
    }
    splits.push_back(split_of([](std::size_t) { return false; }));
    splits.push_back(split_of([](std::size_t) { return true; }));
    std::bernoulli_distribution take(0.3);
    while (splits.size() < most) splits.push_back(split_of([&](std::size_t) { return take(rng); }));
    return splits;
}

}  // namespace test_support
