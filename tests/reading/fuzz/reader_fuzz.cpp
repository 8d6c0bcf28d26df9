// libFuzzer target: arbitrary bytes start a frame, a regular tail of points
// completes it; the fast paths, on one thread and on the pool, must agree
// with the exact path on everything, and none may crash.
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

std::uint64_t digest(const frame_store& s) {
    std::uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const void* data, std::size_t n) {
        const auto* b = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
    };
    mix(&s.frame_time, sizeof(double));
    for (std::size_t p = 0; p < s.points(); ++p) {
        const std::int32_t c = s.count(p);
        mix(&c, sizeof c);
        for (int l = 1; l <= c; ++l) {
            const std::int32_t id = s.id(p, l);
            const double value = s.value(p, l);
            mix(&id, sizeof id);
            mix(&value, sizeof value);
        }
    }
    return h;
}

outcome read_text(const std::string& text, bool fast, int threads) {
    shared_pool().set_threads(threads);
    const int fd = memfd_create("fuzz", MFD_CLOEXEC);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    lseek(fd, 0, SEEK_SET);
    static frame_stream stream;
    stream.attach(fd, "fuzz.txt");
    stream.set_fast_path(fast);
    outcome o{};
    for (int f = 0; f < FRAMES; ++f) {
        o.status[f] = read_frame(stream, store());
        // After an error the run stops and the store is not looked at again;
        // the parallel path may have filled points beyond the error by then.
        if (o.status[f] == read_status::frame) o.digest[f] = digest(store());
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
    return 0;
}
