// Zeroed memory for the large arrays of a run (the frame store, the sums,
// the reader's and the snapshot writer's buffers). From 2 MiB on an array
// is mapped on its own; asked for, it is advised for transparent huge
// pages: touching it first then costs one fault per 2 MiB instead of one
// per 4 KiB page, and threads that touch it at once do not queue on the
// lock of one page table. Smaller arrays come from calloc. Pages never
// touched cost nothing either way.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>

struct large_memory_deleter {
    std::size_t bytes = 0;
    void operator()(void* p) const noexcept;
};

// Throws std::bad_alloc when the system has no memory to give.
void* allocate_zeroed(std::size_t bytes, bool huge_pages);

// Whether the arrays of a grid of `points` points should ask for huge
// pages: from 128^3 points on, where a frame's first touch costs more in
// faults than the system's compaction for huge pages (256^3 reads in 0.06
// s with them and 0.13 s without; a 64^3 run of 12 ms spreads to 20 ms
// with them).
inline bool wants_huge_pages(std::size_t points) { return points >= (std::size_t{1} << 21); }

template <class T>
using large_array = std::unique_ptr<T[], large_memory_deleter>;

template <class T>
large_array<T> make_large_array(std::size_t n, bool huge_pages = false) {
    static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = n * sizeof(T);
    return large_array<T>(static_cast<T*>(allocate_zeroed(bytes, huge_pages)), large_memory_deleter{bytes});
}
