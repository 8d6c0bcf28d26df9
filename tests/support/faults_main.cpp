// The faults a test build of the program runs with, from its environment:
// GRAINVIEW_TEST_SLOW_WRITE=MS (pauses between the parts of every block's
// write), GRAINVIEW_TEST_FLUSH_ERROR=ERRNO (every flush to storage fails
// after it is done), GRAINVIEW_TEST_PIECE_POINTS=N (blocks in pieces of N
// values), GRAINVIEW_TEST_NAMED_TEMPORARIES=1 (the other outputs' temporary
// files named, as on a file system without unnamed ones). Linked with the
// program's main into grainview_faults, for the tests that act while a
// block is half written.
#include "runtime/run.h"

#include <cstdlib>

namespace {

long long from_environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::atoll(value) : 0;
}

}  // namespace

snapshot_faults run_faults() {
    snapshot_faults faults;
    faults.slow_write_ms = static_cast<int>(from_environment("GRAINVIEW_TEST_SLOW_WRITE"));
    faults.flush_errno = static_cast<int>(from_environment("GRAINVIEW_TEST_FLUSH_ERROR"));
    const long long pieces = from_environment("GRAINVIEW_TEST_PIECE_POINTS");
    faults.piece_points = pieces > 0 ? static_cast<std::size_t>(pieces) : 0;
    return faults;
}

bool run_named_temporaries() { return from_environment("GRAINVIEW_TEST_NAMED_TEMPORARIES") == 1; }

std::size_t run_slab_points() {
    const long long points = from_environment("GRAINVIEW_TEST_SLAB_POINTS");
    return points > 0 ? static_cast<std::size_t>(points) : 0;
}
