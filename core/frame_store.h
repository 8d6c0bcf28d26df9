// The frame store: the frame read last, owned by the run and filled by the
// reader.
//
// Points are numbered in frame-file order, p = (i * ny + j) * nz + k, with i
// outermost. Each point holds up to max_entries() entries (MAX_ENTRIES
// unless the store is made for more) in slots 1 to its count; a count of 0
// or below means none.
//
// Memory follows the entries a frame has, not the largest count: points are
// grouped in pages of PAGE_POINTS, and a page's entries lie packed, point
// after point in point order, in one region of page_entries() entries at
// most, ids and values in parallel arrays. Each point keeps a one-byte
// count and the offset of its first entry within its page. Page regions
// come from blocks the store keeps from frame to frame; each frame takes
// them again from the first, so the blocks in use are those of the largest
// frame, not of the file.
//
// Writing goes through a writer, point after point: a point that begins a
// page opens a region for it, and any other point is placed behind the
// point before it, which must be written already in this frame (by any
// writer). Writers on several threads may write different pages at once.
#pragma once

#include "core/large_memory.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

inline constexpr int MAX_ENTRIES = 14;    // entries one point can hold, unless the store is made for more
inline constexpr int MOST_ENTRIES = 127;  // the most a store can be made for (its count byte)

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
    static constexpr std::size_t PAGE_POINTS = 64;
    // A page's region in the usual store: MAX_ENTRIES slots a point.
    static constexpr std::size_t PAGE_ENTRIES = PAGE_POINTS * MAX_ENTRIES;
    // Counts from here to MAX_ENTRIES fit the count byte; a count below
    // MIN_BYTE_COUNT is kept aside (the byte then holds WIDE_COUNT, which
    // reads as no entries like the count itself). Only a single writing
    // thread may store such a count.
    static constexpr std::int32_t MIN_BYTE_COUNT = -127;
    static constexpr std::int8_t WIDE_COUNT = -128;

    // Points of up to max_entries entries (MAX_ENTRIES to MOST_ENTRIES; a
    // smaller limit keeps the usual page regions), room for `capacity`
    // points at a time (0: the whole grid).
    explicit frame_store(grid_size grid = DEFAULT_GRID, int max_entries = MAX_ENTRIES, std::size_t capacity = 0);
    ~frame_store();
    frame_store(const frame_store&) = delete;
    frame_store& operator=(const frame_store&) = delete;

    const grid_size& grid() const { return grid_; }
    int max_entries() const { return max_entries_; }
    // A page's region: at least MAX_ENTRIES slots a point.
    std::size_t page_entries() const { return page_entries_; }
    // The frame's points (the grid's), whether the store holds them all or
    // a slab of them.
    constexpr std::size_t points() const { return points_; }
    // The points held: [first_held(), first_held() + held()); the whole
    // frame unless hold() chose a slab. Points and pages are numbered as in
    // the frame; only those held may be read or written.
    std::size_t first_held() const { return first_held_; }
    std::size_t held() const { return held_; }
    std::size_t capacity() const { return capacity_; }
    // Pages held: first_page() to first_page() + pages() - 1.
    std::size_t first_page() const { return first_held_ / PAGE_POINTS; }
    std::size_t pages() const { return (held_ + PAGE_POINTS - 1) / PAGE_POINTS; }
    // Holds the `count` points from `first` on (first a multiple of
    // PAGE_POINTS, count at most capacity()) from the next begin_frame()
    // on: a slab of the frame.
    void hold(std::size_t first, std::size_t count);

    double frame_time = 0.0;

    std::int32_t count(std::size_t p) const {
        const std::int8_t c = counts_[p - first_held_];
        return c != WIDE_COUNT ? c : wide_count(p);
    }
    // Slot 1 to count(p).
    std::int32_t id(std::size_t p, int slot) const { return page_ids_[page_index(p)][entry_index(p, slot)]; }
    double value(std::size_t p, int slot) const { return page_values_[page_index(p)][entry_index(p, slot)]; }

    // One page as arrays, for scans over every point: count bytes (0 or
    // below: no entries), each point's first entry within the page's ids
    // and values (null for a page never written, whose counts are 0). The
    // MAX_ENTRIES slots from any point's offset on may be read whatever its
    // count (they lie in the page's region; those past the count mean
    // nothing).
    struct page_view {
        const std::int8_t* counts;
        const std::uint16_t* offsets;
        const std::int32_t* ids;
        const double* values;
        std::size_t first_point;
        std::size_t points;  // PAGE_POINTS, fewer in the last page
    };
    page_view page(std::size_t n) const {
        const std::size_t first = n * PAGE_POINTS;
        const std::size_t at = first - first_held_;
        const std::size_t rest = held_ - at;
        const std::size_t local = n - first_page();
        return {counts_.get() + at,
                offsets_.get() + at,
                page_ids_[local],
                page_values_[local],
                first,
                rest < PAGE_POINTS ? rest : PAGE_POINTS};
    }

    // Bytes of the blocks that hold entries: the most any frame took so far
    // (blocks allocated but never handed out are never touched).
    std::size_t entry_bytes() const;

    // Starts a frame: the page regions are taken again from the first
    // block. Every point is to be written again; none may be read until it
    // is. No writer may be open.
    void begin_frame();
    // Every point without entries, the blocks free again.
    void clear();
    // Gives point p `count` entries (at most max_entries()), in any point
    // order: ids and values hold max(count, 0) of them (they may be null
    // when there are none).
    // Points of the same page move as needed; slow, for tests and tools.
    void assign(std::size_t p, std::int32_t count, const std::int32_t* ids, const double* values);

    // Room for entries in a block: ids and values side by side.
    struct region {
        std::int32_t* ids = nullptr;
        double* values = nullptr;
        std::size_t room = 0;
    };
    // What one writer took for the pages of a stretch of points: from
    // where it began to where it stopped in one region, or to the end of
    // the region it began in and from the start of the one it ended in (a
    // stretch that needs more than a block loses the blocks between).
    struct taken_space {
        region parts[2];
    };
    // Hands back what a writer took for points that are to be written again
    // in this frame (their pages then open new regions): a parallel read
    // whose later tasks are redone so costs no more blocks each time.
    void give_back(const taken_space& taken) {
        give_back(taken.parts[0]);
        give_back(taken.parts[1]);
    }

    class writer;
    // The writer of the calling thread for this store's frame, for the
    // tasks of a parallel read: it keeps its region from task to task, so
    // regions are taken rarely and without waiting on other threads. It
    // has forgotten which point it wrote last: the first point it is given
    // is placed by what the store holds.
    writer& thread_writer();

    // Writes points in order (see the top of this file).
    class writer {
    public:
        explicit writer(frame_store& store) : store_(&store) {}
        ~writer() { release(); }
        writer(const writer&) = delete;
        writer& operator=(const writer&) = delete;

        void begin_point(std::size_t p) {
            // Mostly the point after the one this writer ended last, in the
            // same page.
            if (p != next_point_ || p % PAGE_POINTS == 0) place(p);
            store_->offsets_[p - store_->first_held_] = next_at_;
            ids_ = page_ids_ + next_at_;
            values_ = page_values_ + next_at_;
        }
        // Slot 1 to max_entries() of the point begun last.
        void add_entry(int slot, std::int32_t id, double value) {
            ids_[slot - 1] = id;
            values_[slot - 1] = value;
        }
        void end_point(std::size_t p, std::int32_t count) {
            if (count >= MIN_BYTE_COUNT) [[likely]]
                store_->counts_[p - store_->first_held_] = static_cast<std::int8_t>(count);
            else
                store_->set_wide_count(p, count);
            next_point_ = p + 1;
            next_at_ = static_cast<std::uint16_t>(next_at_ + (count > 0 ? count : 0));
        }
        // Hands the rest of this writer's region back to the store (done
        // when it goes away).
        void release();
        // Forgets the point it wrote last and closes its last page there
        // (it is opened again in a new place); keeps its region.
        void restart() {
            const std::size_t used = own_end();
            own_ids_ += used;
            own_values_ += used;
            own_room_ -= used;
            own_page_ = NO_PAGE;
            next_point_ = NO_PAGE;
        }
        // Where the next page would start, for taken_since().
        struct mark {
            region at;
            std::uint64_t regions;
        };
        mark here() const {
            const std::size_t used = own_end();
            return {{own_ids_ + used, own_values_ + used, own_room_ - used}, regions_};
        }
        // The space taken for pages since m.
        taken_space taken_since(const mark& m) const {
            const std::size_t used = own_end();
            taken_space t;
            if (regions_ == m.regions) {
                t.parts[0] = {m.at.ids, m.at.values, static_cast<std::size_t>((own_ids_ + used) - m.at.ids)};
            } else {
                t.parts[0] = m.at;
                t.parts[1] = {region_.ids, region_.values, static_cast<std::size_t>((own_ids_ + used) - region_.ids)};
            }
            return t;
        }
        // Drops its region without handing anything back (the frame it
        // belonged to is over).
        void forget() {
            own_ids_ = nullptr;
            own_page_ = NO_PAGE;
            next_point_ = NO_PAGE;
        }

    private:
        // Where point p goes: a new region for a page's first point, else
        // behind the point before it.
        void place(std::size_t p);
        void open_page(std::size_t page);
        std::size_t own_end() const {
            return own_page_ == NO_PAGE ? 0 : own_done_ ? own_used_ : store_->page_entries_;
        }

        static constexpr std::size_t NO_PAGE = ~std::size_t{0};
        frame_store* store_;
        std::size_t next_point_ = NO_PAGE;  // the point after the one ended last
        std::uint16_t next_at_ = 0;         // where that point goes in its page
        std::int32_t* page_ids_ = nullptr;  // the page of the point being written
        double* page_values_ = nullptr;
        std::int32_t* ids_ = nullptr;  // the point being written
        double* values_ = nullptr;
        // The region this writer takes pages from: the page it opened last
        // starts at its start. That page may be continued by other writers
        // until its last point is written here; till then its whole region
        // stays reserved.
        std::int32_t* own_ids_ = nullptr;
        double* own_values_ = nullptr;
        std::size_t own_room_ = 0;  // entries from own_ids_ to the region's end
        std::size_t own_page_ = NO_PAGE;
        bool own_done_ = false;  // its last point was written here; it ends at own_used_
        std::size_t own_used_ = 0;
        region region_;              // the region it took last
        std::uint64_t regions_ = 0;  // regions it took
    };

private:
    std::size_t entry_index(std::size_t p, int slot) const {
        return static_cast<std::size_t>(offsets_[p - first_held_]) + static_cast<std::size_t>(slot - 1);
    }
    std::size_t page_index(std::size_t p) const { return (p - first_held_) / PAGE_POINTS; }
    std::int32_t wide_count(std::size_t p) const;
    void set_wide_count(std::size_t p, std::int32_t count);

    region take_region();
    void give_back(const region& r);

    // Zeroed, and pages of the grid that are never touched cost nothing.
    template <class T>
    using array = large_array<T>;

    grid_size grid_;
    int max_entries_;
    std::size_t page_entries_;
    std::size_t points_;
    std::size_t capacity_;  // points the arrays below have room for
    std::size_t first_held_ = 0;
    std::size_t held_;
    array<std::int8_t> counts_;
    array<std::uint16_t> offsets_;
    array<std::int32_t*> page_ids_;
    array<double*> page_values_;
    array<std::uint8_t> roomy_;  // page moved by assign() into a region of its own, laid out in order

    // Held for a few instructions at a time by the writers of parallel
    // tasks, which start and end together: spinning beats sleeping.
    class spin_lock {
    public:
        void lock();
        void unlock() { taken_.clear(std::memory_order_release); }

    private:
        std::atomic_flag taken_ = ATOMIC_FLAG_INIT;
    };

    struct block;  // many blocks, allocated at once
    spin_lock blocks_lock_;
    std::vector<std::unique_ptr<block>> blocks_;
    std::size_t next_block_ = 0;   // blocks handed out in this frame
    std::size_t most_blocks_ = 0;  // in any frame
    std::vector<region> spare_;    // rests of regions handed back in this frame
    region assign_region_;         // what assign() takes moved pages from
    std::unordered_map<std::size_t, std::int32_t> wide_counts_;
    std::uint64_t serial_;  // this store's frame among all stores' frames (for thread_writer)
};
