#include "core/frame_store.h"

#include <algorithm>
#include <cstring>
#include <emmintrin.h>
#include <new>
#include <type_traits>

namespace {

// Entries per block: a few hundred pages of the usual size, so that the end
// of a block that cannot take a whole page, and the rest each writer hands
// back, stay small against it.
constexpr std::size_t BLOCK_ENTRIES = std::size_t{1} << 15;
static_assert(BLOCK_ENTRIES >= frame_store::PAGE_POINTS * MOST_ENTRIES, "a block holds a page of any store");

std::size_t entries_of(std::int8_t count) { return count > 0 ? static_cast<std::size_t>(count) : 0; }

// Numbers every store's frames apart, so that a thread's writer knows when
// the frame it wrote for is over.
std::atomic<std::uint64_t> frame_serials{0};

// Blocks are allocated many at a time: one mapping from the system for
// many blocks keeps the threads that fill fresh blocks from waiting on each
// other's mappings, and blocks never handed out are never touched, so they
// cost no memory.
constexpr std::size_t SLAB_BLOCKS = 64;

}  // namespace

// Zeroed, so that scans which read a whole page's slots at once (and keep
// only those below each count) never meet memory that was never written.
struct frame_store::block {
    explicit block(bool huge_pages)
        : ids(make_large_array<std::int32_t>(SLAB_BLOCKS * BLOCK_ENTRIES, huge_pages)),
          values(make_large_array<double>(SLAB_BLOCKS * BLOCK_ENTRIES, huge_pages)) {}
    array<std::int32_t> ids;
    array<double> values;
};

void frame_store::spin_lock::lock() {
    while (taken_.test_and_set(std::memory_order_acquire))
        while (taken_.test(std::memory_order_relaxed)) _mm_pause();
}

namespace {
std::size_t pages_for(std::size_t points) { return (points + frame_store::PAGE_POINTS - 1) / frame_store::PAGE_POINTS; }
}  // namespace

frame_store::frame_store(grid_size grid, int max_entries, std::size_t capacity)
    : grid_(grid),
      max_entries_(std::clamp(max_entries, 1, MOST_ENTRIES)),
      page_entries_(PAGE_POINTS * static_cast<std::size_t>(std::max(max_entries_, MAX_ENTRIES))),
      points_(grid.points()),
      capacity_(capacity == 0 || capacity > points_ ? points_ : capacity),
      held_(capacity_),
      counts_(make_large_array<std::int8_t>(capacity_, wants_huge_pages(capacity_))),
      offsets_(make_large_array<std::uint16_t>(capacity_, wants_huge_pages(capacity_))),
      page_ids_(make_large_array<std::int32_t*>(pages_for(capacity_), wants_huge_pages(capacity_))),
      page_values_(make_large_array<double*>(pages_for(capacity_), wants_huge_pages(capacity_))),
      roomy_(make_large_array<std::uint8_t>(pages_for(capacity_), wants_huge_pages(capacity_))),
      serial_(++frame_serials) {}

void frame_store::hold(std::size_t first, std::size_t count) {
    first_held_ = first;
    held_ = count;
}

frame_store::~frame_store() = default;

std::int32_t frame_store::wide_count(std::size_t p) const {
    const auto it = wide_counts_.find(p);
    return it != wide_counts_.end() ? it->second : WIDE_COUNT;
}

void frame_store::set_wide_count(std::size_t p, std::int32_t count) {
    counts_[p - first_held_] = WIDE_COUNT;
    wide_counts_[p] = count;
}

std::size_t frame_store::entry_bytes() const {
    return most_blocks_ * BLOCK_ENTRIES * (sizeof(std::int32_t) + sizeof(double));
}

frame_store::writer& frame_store::thread_writer() {
    // Trivially destructible, so that nothing runs for it when the thread
    // ends: the store may be gone by then, and the frame its writer wrote
    // is over, so there is nothing to hand back (a writer owns no memory of
    // its own). A thread_local with a destructor would also have every
    // thread register one at its first use, a record that a leak checker
    // reports for the pool's threads still running at exit.
    struct thread_slot {
        const frame_store* store;
        std::uint64_t serial;
        bool made;
        alignas(writer) unsigned char space[sizeof(writer)];
        writer& w() { return *std::launder(reinterpret_cast<writer*>(space)); }
    };
    static_assert(std::is_trivially_destructible_v<thread_slot>);
    thread_local thread_slot slot{};
    if (slot.store != this || slot.serial != serial_) {
        if (slot.made) slot.w().forget();  // dropped without its destructor, which would hand back
        new (slot.space) writer(*this);
        slot.made = true;
        slot.store = this;
        slot.serial = serial_;
    } else {
        slot.w().restart();
    }
    return slot.w();
}

frame_store::region frame_store::take_region() {
    std::lock_guard<spin_lock> lock(blocks_lock_);
    if (!spare_.empty()) {
        const region r = spare_.back();
        spare_.pop_back();
        return r;
    }
    if (next_block_ == blocks_.size() * SLAB_BLOCKS) blocks_.push_back(std::make_unique<block>(wants_huge_pages(capacity_)));
    block& slab = *blocks_[next_block_ / SLAB_BLOCKS];
    const std::size_t at = next_block_ % SLAB_BLOCKS * BLOCK_ENTRIES;
    ++next_block_;
    most_blocks_ = std::max(most_blocks_, next_block_);
    return {slab.ids.get() + at, slab.values.get() + at, BLOCK_ENTRIES};
}

void frame_store::give_back(const region& r) {
    if (r.room < page_entries_) return;
    std::lock_guard<spin_lock> lock(blocks_lock_);
    spare_.push_back(r);
}

void frame_store::begin_frame() {
    std::lock_guard<spin_lock> lock(blocks_lock_);
    next_block_ = 0;
    spare_.clear();
    serial_ = ++frame_serials;
    assign_region_ = {};
    std::memset(roomy_.get(), 0, pages_for(capacity_));
}

void frame_store::clear() {
    std::memset(counts_.get(), 0, capacity_);
    std::memset(offsets_.get(), 0, capacity_ * sizeof(std::uint16_t));
    std::fill(page_ids_.get(), page_ids_.get() + pages_for(capacity_), nullptr);
    std::fill(page_values_.get(), page_values_.get() + pages_for(capacity_), nullptr);
    wide_counts_.clear();
    begin_frame();
    frame_time = 0.0;
}

void frame_store::assign(std::size_t p, std::int32_t count, const std::int32_t* ids, const double* values) {
    const std::size_t first = p / PAGE_POINTS * PAGE_POINTS;
    const std::size_t last = std::min(first + PAGE_POINTS, first_held_ + held_) - 1;
    const std::size_t page = page_index(p);
    const std::size_t base = first_held_;
    if (!roomy_[page]) {
        // The page's points, laid out in order in a region of its own, so
        // that a point can grow in place from now on.
        if (assign_region_.room < page_entries_) assign_region_ = take_region();
        std::int32_t* const to_ids = assign_region_.ids;
        double* const to_values = assign_region_.values;
        std::size_t at = 0;
        for (std::size_t q = first; q <= last; ++q) {
            const std::size_t n = page_ids_[page] ? std::min<std::size_t>(entries_of(counts_[q - base]), static_cast<std::size_t>(max_entries_)) : 0;
            if (n > 0) {
                std::memcpy(to_ids + at, page_ids_[page] + offsets_[q - base], n * sizeof(std::int32_t));
                std::memcpy(to_values + at, page_values_[page] + offsets_[q - base], n * sizeof(double));
            }
            if (!page_ids_[page]) counts_[q - base] = 0;
            offsets_[q - base] = static_cast<std::uint16_t>(at);
            at += n;
        }
        page_ids_[page] = to_ids;
        page_values_[page] = to_values;
        roomy_[page] = 1;
        assign_region_.ids += page_entries_;
        assign_region_.values += page_entries_;
        assign_region_.room -= page_entries_;
    }
    std::int32_t* const page_ids = page_ids_[page];
    double* const page_values = page_values_[page];
    const std::size_t had = entries_of(counts_[p - base]);
    const std::size_t has = count > 0 ? std::min<std::size_t>(static_cast<std::size_t>(count), static_cast<std::size_t>(max_entries_)) : 0;
    const std::size_t start = offsets_[p - base];
    const std::size_t page_end = offsets_[last - base] + entries_of(counts_[last - base]);
    if (has != had) {
        const std::size_t tail = page_end - (start + had);
        std::memmove(page_ids + start + has, page_ids + start + had, tail * sizeof(std::int32_t));
        std::memmove(page_values + start + has, page_values + start + had, tail * sizeof(double));
        for (std::size_t q = p + 1; q <= last; ++q) offsets_[q - base] = static_cast<std::uint16_t>(offsets_[q - base] + has - had);
    }
    for (std::size_t l = 0; l < has; ++l) {
        page_ids[start + l] = ids[l];
        page_values[start + l] = values[l];
    }
    if (count >= MIN_BYTE_COUNT)
        counts_[p - base] = static_cast<std::int8_t>(count);
    else
        set_wide_count(p, count);
}

void frame_store::writer::place(std::size_t p) {
    const std::size_t page = p / PAGE_POINTS;
    if (p % PAGE_POINTS == 0) {
        // The page before ends here if this writer wrote it up to its last point.
        if (own_page_ != NO_PAGE && p == next_point_ && page == own_page_ + 1) {
            own_done_ = true;
            own_used_ = next_at_;
        }
        open_page(page);
        next_at_ = 0;
    } else {
        const std::size_t before_at = p - 1 - store_->first_held_;
        const std::int8_t before = store_->counts_[before_at];
        next_at_ = static_cast<std::uint16_t>(store_->offsets_[before_at] + (before > 0 ? before : 0));
    }
    const std::size_t local = page - store_->first_page();
    page_ids_ = store_->page_ids_[local];
    page_values_ = store_->page_values_[local];
    next_point_ = p;
}

void frame_store::writer::open_page(std::size_t page) {
    if (page != own_page_) {
        const std::size_t used = own_end();
        if (own_room_ - used < store_->page_entries_) {
            region_ = store_->take_region();
            ++regions_;
            own_ids_ = region_.ids;
            own_values_ = region_.values;
            own_room_ = region_.room;
        } else {
            own_ids_ += used;
            own_values_ += used;
            own_room_ -= used;
        }
        own_page_ = page;
    }
    // A page opened again from its first point starts over where it was.
    own_done_ = false;
    own_used_ = 0;
    const std::size_t local = page - store_->first_page();
    store_->page_ids_[local] = own_ids_;
    store_->page_values_[local] = own_values_;
    store_->roomy_[local] = 0;
}

void frame_store::writer::release() {
    if (own_ids_ == nullptr) return;
    if (own_page_ != NO_PAGE && next_point_ == (own_page_ + 1) * PAGE_POINTS) {
        own_done_ = true;
        own_used_ = next_at_;
    }
    const std::size_t used = own_end();
    store_->give_back(region{own_ids_ + used, own_values_ + used, own_room_ - used});
    own_ids_ = nullptr;
    own_values_ = nullptr;
    own_room_ = 0;
    own_page_ = NO_PAGE;
    own_done_ = false;
    next_point_ = NO_PAGE;
}
