/*
 * Estimates the bytes a run's grid needs and weighs them against the address space still unmapped.
 * The estimate from run_bytes goes to grid_fits before the large allocations, then to
 * begin_grid_state, which keeps it in file-level variables. Until end_grid_state clears the flag,
 * out_of_memory_message names that grid and its bytes.
 */
#include "runtime/memory_needs.h"

#include "core/messages.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace {

// x86-64 and AArch64 give a process 2^47 bytes of address space.
constexpr std::uint64_t USER_ADDRESS_SPACE = std::uint64_t{1} << 47;

// Whose state is being made; a plain flag, since only the thread that runs
// the program makes it.
bool making_grid_state = false;
grid_size grid_being_made;
std::uint64_t bytes_being_made = 0;

std::string grid_text(const grid_size& grid) {
    if (grid.nx == grid.ny && grid.ny == grid.nz) return std::to_string(grid.nx) + "^3";
    return std::to_string(grid.nx) + "x" + std::to_string(grid.ny) + "x" + std::to_string(grid.nz);
}

// The address space mapped now, from /proc/self/statm (0 when unknown).
std::uint64_t mapped_bytes() {
    std::FILE* statm = std::fopen("/proc/self/statm", "re");
    if (statm == nullptr) return 0;
    unsigned long long pages = 0;
    const bool read = std::fscanf(statm, "%llu", &pages) == 1;
    std::fclose(statm);
    // The first field of statm counts pages, not bytes, hence the page size.
    return read ? pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

}  // namespace

std::uint64_t run_bytes(const grid_size& grid, std::size_t slab_points, bool grain_field) {
    const std::uint64_t points = grid.points();
    // A 100^3 grid held whole takes 23 + 4 bytes a point, 27 MB, and 5 MB more with the grain
    // field. In slabs the grey term drops out.
    return slab_points * BYTES_PER_HELD_POINT + (slab_points == points ? points * GREY_BYTES : 0) +
           (grain_field ? points * GRAIN_FIELD_BYTES : 0);
}

bool grid_fits(const grid_size& grid, std::uint64_t bytes, std::string& error) {
    std::uint64_t room = USER_ADDRESS_SPACE;
    rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < room)
        room = limit.rlim_cur;
    const std::uint64_t mapped = mapped_bytes();
    // The subtraction is unsigned: without the test, more mapped than allowed would wrap to a huge
    // room.
    room = mapped < room ? room - mapped : 0;
    if (bytes <= room) return true;
    error = out_of_memory(grid_text(grid), bytes);
    return false;
}

void begin_grid_state(const grid_size& grid, std::uint64_t bytes) {
    grid_being_made = grid;
    bytes_being_made = bytes;
    making_grid_state = true;
}

// The grid and bytes stay set but are not read while the flag is false.
void end_grid_state() { making_grid_state = false; }

std::string out_of_memory_message() {
    return making_grid_state ? out_of_memory(grid_text(grid_being_made), bytes_being_made)
                             : out_of_memory();
}
