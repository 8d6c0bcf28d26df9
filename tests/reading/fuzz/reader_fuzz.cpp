// libFuzzer target: arbitrary bytes start a frame, a regular tail of points
// completes it; the fast paths, on one thread and on the pool, whole frames
// and frames read slab after slab, must agree with the exact path on
// everything, and none may crash.
//
// The store's grid is small (8192 points) so that an input reads in a few
// milliseconds, yet large enough for the parallel path to take part.
#include "core/frame_store.h"
#include "core/worker_pool.h"
#include "reading/frame_reader.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr grid_size FUZZ_GRID{16, 16, 32};
constexpr int FRAMES = 3;

frame_store& store() {
    static frame_store the_store(FUZZ_GRID);
    return the_store;
}

struct outcome {
    read_status status[FRAMES];
    bool at_end;
    std::string error;
    std::uint64_t digest[FRAMES];
};

// Slabs of 5 planes (2560 points): the last of a frame is shorter.
constexpr std::size_t SLAB = 5 * 16 * 32;

frame_store& slab_store() {
    static frame_store the_store(FUZZ_GRID, MAX_ENTRIES, SLAB);
    return the_store;
}

void mix(std::uint64_t& h, const void* data, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
}

// The points the store holds, going on from h.
std::uint64_t digest_held(const frame_store& s, std::uint64_t h) {
    for (std::size_t p = s.first_held(); p < s.first_held() + s.held(); ++p) {
        const std::int32_t c = s.count(p);
        mix(h, &c, sizeof c);
        for (int l = 1; l <= c; ++l) {
            const std::int32_t id = s.id(p, l);
            const double value = s.value(p, l);
            mix(h, &id, sizeof id);
            mix(h, &value, sizeof value);
        }
    }
    return h;
}

std::uint64_t digest_start(double time) {
    std::uint64_t h = 1469598103934665603ull;
    mix(h, &time, sizeof(double));
    return h;
}

std::uint64_t digest(const frame_store& s) { return digest_held(s, digest_start(s.frame_time)); }

// A frame slab after slab; the status of the first slab that is not read.
read_status read_in_slabs(frame_stream& stream, std::uint64_t& h) {
    frame_store& s = slab_store();
    for (std::size_t first = 0; first < s.points(); first += SLAB) {
        s.hold(first, std::min(SLAB, s.points() - first));
        const read_status status = read_slab(stream, s);
        if (status != read_status::frame) return status;
        if (first == 0) h = digest_start(s.frame_time);
        h = digest_held(s, h);
    }
    return read_status::frame;
}

outcome read_text(const std::string& text, bool fast, int threads, bool slabs = false) {
    shared_pool().set_threads(threads);
    const int fd = memfd_create("fuzz", MFD_CLOEXEC);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    lseek(fd, 0, SEEK_SET);
    static frame_stream stream;
    stream.attach(fd, "fuzz.txt");
    stream.set_fast_path(fast);
    outcome o{};
    for (int f = 0; f < FRAMES; ++f) {
        std::uint64_t h = 0;
        o.status[f] = slabs ? read_in_slabs(stream, h) : read_frame(stream, store());
        // After an error the run stops and the store is not looked at again;
        // the parallel path may have filled points beyond the error by then.
        if (o.status[f] == read_status::frame) o.digest[f] = slabs ? h : digest(store());
        if (o.status[f] != read_status::frame || stream.at_end()) break;
    }
    o.at_end = stream.at_end();
    o.error = stream.error_message();
    stream.close();
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One point per line, as frame files are usually written: the parallel
    // walk then starts chunks on guessed counts, right or wrong.
    static std::string tail;
    if (tail.empty())
        for (std::size_t p = 0; p < FUZZ_GRID.points(); ++p) tail += p % 7 ? "\n0" : "\n2 5 5.000000e-01 17 1.5E+00";
    std::string text(reinterpret_cast<const char*>(data), size);
    text += tail;
    text += '\n';
    const outcome exact = read_text(text, false, 1);
    // One thread; two and five, read in slots; twelve, read in windows.
    for (int threads : {1, 2, 5, 12}) {
        const outcome fast = read_text(text, true, threads);
        for (int f = 0; f < FRAMES; ++f)
            if (fast.status[f] != exact.status[f] || fast.digest[f] != exact.digest[f]) std::abort();
        if (fast.at_end != exact.at_end || fast.error != exact.error) std::abort();
    }
    for (int threads : {1, 5}) {
        const outcome slabs = read_text(text, true, threads, true);
        for (int f = 0; f < FRAMES; ++f)
            if (slabs.status[f] != exact.status[f] || slabs.digest[f] != exact.digest[f]) std::abort();
        if (slabs.at_end != exact.at_end || slabs.error != exact.error) std::abort();
    }
    return 0;
}
