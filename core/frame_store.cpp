#include "core/frame_store.h"

#include <new>

namespace {

template <class T>
T* zeroed(std::size_t n) {
    void* p = std::calloc(n, sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
}

}  // namespace

frame_store::frame_store(grid_size grid)
    : grid_(grid),
      points_(grid.points()),
      counts_(zeroed<std::int32_t>(points_)),
      ids_(zeroed<std::int32_t>(points_ * (MAX_ENTRIES + 1))),
      values_(zeroed<double>(points_ * (MAX_ENTRIES + 1))) {}
