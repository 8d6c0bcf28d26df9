// The frame store: the frame read last, owned by the run and filled by the
// reader.
//
// Points are numbered in frame-file order, p = (i * ny + j) * nz + k, with i
// outermost. Each point holds up to MAX_ENTRIES entries in slots 1 to its
// count; slot 0 is never used, and slots above the count keep whatever an
// earlier frame left there (nothing reads them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

inline constexpr int MAX_ENTRIES = 14;  // entries one point can hold

// The grid of a frame file: nx * ny * nz points, periodic in all directions.
struct grid_size {
    int nx = 64;
    int ny = 64;
    int nz = 64;

    constexpr std::size_t points() const {
        return static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny) * static_cast<std::size_t>(nz);
    }
    constexpr std::size_t point(int i, int j, int k) const {
        return (static_cast<std::size_t>(i) * static_cast<std::size_t>(ny) + static_cast<std::size_t>(j)) *
                   static_cast<std::size_t>(nz) +
               static_cast<std::size_t>(k);
    }
    bool operator==(const grid_size&) const = default;
};

inline constexpr grid_size DEFAULT_GRID{};

class frame_store {
public:
    explicit frame_store(grid_size grid = DEFAULT_GRID);

    const grid_size& grid() const { return grid_; }
    constexpr std::size_t points() const { return points_; }

    double frame_time = 0.0;

    std::int32_t count(std::size_t p) const { return counts_[p]; }
    std::int32_t id(std::size_t p, int slot) const { return ids_[plane(slot) + p]; }
    double value(std::size_t p, int slot) const { return values_[plane(slot) + p]; }

    void set_count(std::size_t p, std::int32_t count) { counts_[p] = count; }
    void set_entry(std::size_t p, int slot, std::int32_t id, double value) {
        ids_[plane(slot) + p] = id;
        values_[plane(slot) + p] = value;
    }

    // Every point's count, and one slot's ids or values of every point, as
    // contiguous arrays indexed by point number.
    const std::int32_t* count_plane() const { return counts_.get(); }
    const double* value_plane(int slot) const { return values_.get() + plane(slot); }
    const std::int32_t* id_plane(int slot) const { return ids_.get() + plane(slot); }

private:
    std::size_t plane(int slot) const { return static_cast<std::size_t>(slot) * points_; }

    struct free_deleter {
        void operator()(void* p) const { std::free(p); }
    };
    // calloc: the pages of slots no frame reaches are never touched.
    template <class T>
    using array = std::unique_ptr<T[], free_deleter>;

    grid_size grid_;
    std::size_t points_;
    array<std::int32_t> counts_;
    array<std::int32_t> ids_;
    array<double> values_;
};
