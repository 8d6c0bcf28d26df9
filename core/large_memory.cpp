#include "core/large_memory.h"

#include <sys/mman.h>

#include <cstdlib>

namespace {

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

bool mapped(std::size_t bytes) { return bytes >= HUGE_PAGE; }
constexpr std::size_t PAGE = 4096;
std::size_t mapped_size(std::size_t bytes) { return (bytes + PAGE - 1) / PAGE * PAGE; }

}  // namespace

void* allocate_zeroed(std::size_t bytes, bool huge_pages) {
    if (!mapped(bytes)) {
        void* p = std::calloc(bytes > 0 ? bytes : 1, 1);
        if (p == nullptr) throw std::bad_alloc();
        return p;
    }
    // A mapping of its own (the kernel puts one this large at a huge
    // page's boundary), no larger than asked: the address space it takes
    // counts against a limit on it.
    const std::size_t size = mapped_size(bytes);
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    if (huge_pages) madvise(p, size, MADV_HUGEPAGE);  // only advice: without it the pages are small
#endif
    return p;
}

void large_memory_deleter::operator()(void* p) const noexcept {
    if (p == nullptr) return;
    if (mapped(bytes))
        munmap(p, mapped_size(bytes));
    else
        std::free(p);
}
